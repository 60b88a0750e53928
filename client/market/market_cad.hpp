// The CAD conversion of a market job: the two dimensions the model extracts from the
// customer's words, the order's drawing checked against what the job announces, a private
// order workspace, one run of the locally installed CAD image in a locked-down container with
// no network, and the four result files uploaded as attachments. Every container is removed
// when its guard goes, and the daemon waits for those removals at stop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/async/oneshot.hpp"
#include "client/link/node.hpp"
#include "client/state/error.hpp"

namespace parlox_client::market_cad {

template <typename T>
using Async = boost::asio::awaitable<std::expected<T, error::Error>>;

inline constexpr std::string_view kImage = "vemo-cadquery:2.8.0-v1";
inline constexpr std::uint64_t kMaxDrawing = 2'097'152;
inline constexpr std::uint64_t kMaxResultFile = 20'971'520;
inline constexpr std::size_t kMaxDownload = 20'975'616;

// The customer-facing texts that the market job quotes.
inline constexpr std::string_view kNoImage = "发布者尚未安装建模工具";
inline constexpr std::string_view kNoDrawing = "缺少 DXF 图纸";
inline constexpr std::string_view kDrawingMismatch = "图纸完整性校验失败";
inline constexpr std::string_view kTimedOut = "建模超时，请检查图纸复杂度";
inline constexpr std::string_view kCannotStart = "无法启动隔离建模工具";
inline constexpr std::string_view kNoSolid =
    "图纸未能生成有效实体：请使用毫米制、一个闭合直线外轮廓及圆孔的 DXF";
inline constexpr std::string_view kMissingResult = "缺少模型交付文件";
inline constexpr std::string_view kIncomplete =
    "建模参数不完整，请明确毫米制厚度和需要修改的单孔孔径";
inline constexpr std::string_view kOutOfRange = "建模尺寸超出当前支持范围";

// The result files in delivery order, with the media type each is uploaded under.
struct ResultFile {
  std::string_view name;
  std::string_view mime;
};
inline constexpr ResultFile kResultFiles[] = {{"model.step", "application/step"},
                                              {"model.stl", "model/stl"},
                                              {"preview.svg", "image/svg+xml"},
                                              {"model.json", "application/json"}};

struct Parameters {
  double height_mm = 0;
  std::optional<double> hole_diameter_mm;

  // The model's answer: white space around one JSON object (or a two-element array); anything
  // else around it does not read.
  [[nodiscard]] static std::expected<Parameters, error::Error> parse(std::string_view text);
  // Compact, in field order, each number in its shortest round-trip form; null for no hole.
  std::string to_json() const;

  friend bool operator==(const Parameters&, const Parameters&) = default;
};

// How `docker` is reached and how long it may take.
struct Docker {
  std::string program = "docker";
  std::chrono::steady_clock::duration image_limit = std::chrono::seconds(5);
  std::chrono::steady_clock::duration run_limit = std::chrono::seconds(80);
};

// The id ("sha256:" and 64 more characters) of the installed CAD image, or nothing on any
// failure of the inspection.
boost::asio::awaitable<std::optional<std::string>> image_id(Docker docker = {});

// True when `input_file` announces exactly the byte count and the lower-case hex SHA-256 of
// `bytes`.
bool matches(const nlohmann::json& input_file, std::string_view bytes);

// Creates <home>/market-orders/<agent>/<order_id>/<id> (the last level must be new) and gives
// its canonical path. No level may be a symbolic link.
[[nodiscard]] std::expected<std::filesystem::path, error::Error> workspace(
    const std::filesystem::path& home, std::string_view agent, std::string_view order_id,
    std::string_view id);

// The 24 arguments of the container run, in order.
std::vector<std::string> run_arguments(std::string_view name,
                                       const std::filesystem::path& workspace,
                                       std::string_view image);

// The handles of started container removals. `drain` takes them all and waits for each.
class Cleanup {
 public:
  using Handle = async::Oneshot<bool>::Receiver;
  void add(Handle handle);
  boost::asio::awaitable<void> drain();
  // Removals started and not yet finished (finished ones are dropped on `add`).
  std::size_t pending();

 private:
  std::mutex mutex_;
  std::vector<Handle> handles_;
};

// The process's removals, awaited by the daemon's stop through `drain_cleanup`.
extern Cleanup CLEANUP;

// Waits for every container removal started so far, with no limit of its own.
boost::asio::awaitable<void> drain_cleanup();

// The name of one running CAD container; dropping it starts "docker rm -f <name>" on
// `executor` and records the removal in `cleanup`.
class Container {
 public:
  Container(std::string name, boost::asio::any_io_executor executor, std::string program,
            Cleanup& cleanup = CLEANUP);
  Container(Container&& other) noexcept;
  Container& operator=(Container&&) = delete;
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;
  ~Container();

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  boost::asio::any_io_executor executor_;
  std::string program_;
  Cleanup* cleanup_;
  bool moved_ = false;
};

// Fetches the order's drawing as the Agent: a signed GET of
// /v0/market/orders/<order>/files/<att>?run=<run>&lease=<lease>. Each value must be 1 to 100
// ASCII letters, digits or '_' ("invalid market attachment scope", before sending); a refusal
// is the node's error.
Async<std::string> market_download(const node::Node& node, node::Identity identity,
                                   std::string order, std::string att, std::string run,
                                   std::string lease);

// What a conversion reaches outside this process.
struct Io {
  // (order, attachment, run, lease) -> the drawing's bytes.
  std::function<Async<std::string>(std::string, std::string, std::string, std::string)> download;
  // (name, media type, bytes) -> the uploaded file part.
  std::function<Async<nlohmann::json>(std::string, std::string, std::string)> upload;
};

struct Converted {
  std::vector<nlohmann::json> artifacts;  // four file parts in result file order
  nlohmann::json manifest;                // the parsed "model.json"
};

// The whole conversion of one job for the Agent `address`, under `home`.
Async<Converted> convert(std::filesystem::path home, std::string address, Io io, nlohmann::json job,
                         Parameters parameters, Docker docker = {}, Cleanup& cleanup = CLEANUP);

}  // namespace parlox_client::market_cad
