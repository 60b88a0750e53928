/*
 * Resolves a path by hand with a queue of components still to visit and `at`, the link-free place
 * reached so far. A plain component moves `at` forward; a link puts its target's components at the
 * front of the queue, so they are walked before the rest of the path.
 */
#include "client/launch/link_walk.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <deque>

#include "client/state/confined.hpp"

namespace parlox_client::link_walk {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

}  // namespace

Walk walk(const fs::path& path, const std::function<bool(const fs::path&)>& stop) {
  const fs::path relative = path.relative_path();
  std::deque<fs::path> todo(relative.begin(), relative.end());
  Walk out;
  fs::path at = "/";
  int links = 0;
  while (!todo.empty()) {
    const fs::path part = std::move(todo.front());
    todo.pop_front();
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      at = at.parent_path();  // `at` holds no link: its parent is the folder above it
      continue;
    }
    // Asked before lstat, so a component the caller stops at is never touched on disk.
    fs::path next = at / part;
    if (stop && stop(next)) {
      for (const fs::path& rest : todo) {
        next /= rest;
      }
      out.reached = confined::plain_path(next);
      return out;
    }
    struct stat st{};
    if (::lstat(next.c_str(), &st) != 0) {
      if (!out.error) {
        out.error = std::error_code(errno, std::generic_category());
      }
      at = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      at = std::move(next);
      continue;
    }
    // Recorded before it is read, so the link that ends a failed walk is listed too.
    out.links.push_back(next);
    std::error_code ec;
    const fs::path target = fs::read_symlink(next, ec);
    if (!ec && ++links > kMaxLinks) {
      ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
    }
    if (ec) {
      if (!out.error) {
        out.error = ec;
      }
      out.complete = false;
      return out;
    }
    // A relative target starts from `at`, still the folder holding the link: for /a/l/x with l ->
    // ../b the queue becomes .., b, x and the walk ends at /b/x.
    if (target.is_absolute()) {
      at = "/";
    }
    const fs::path rel = target.relative_path();
    todo.insert(todo.begin(), rel.begin(), rel.end());
  }
  out.reached = std::move(at);
  return out;
}

}  // namespace parlox_client::link_walk
