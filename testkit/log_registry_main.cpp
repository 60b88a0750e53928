// Linked into every test program: spdlog's registry is made here, while the program is still
// single-threaded. The installed spdlog is not built for ThreadSanitizer, so the guard of its
// lazily made registry is invisible to it, and two runtime threads logging for the first time
// at once would be reported as a race on the default logger.
#include <spdlog/spdlog.h>

namespace {

[[maybe_unused]] const spdlog::logger* const kDefaultLogger = spdlog::default_logger_raw();

}  // namespace
