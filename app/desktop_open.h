// app/desktop_open.h: opening files, folders and web pages with the
// desktop's own handlers. Paths travel as data (a file URI built by GLib, a
// D-Bus string array); no shell and no command string is ever involved, so
// names with quotes, '$', ';' or line breaks are safe. Callable from any
// thread.
#pragma once
#include <expected>
#include <string>

namespace vorna::app {

// The default handler of the file or folder at `path` (any bytes; an
// absolute path). Failure: "열기 실패: " and GIO's own message, such as that
// no application is registered for the file's type.
[[nodiscard]] std::expected<void, std::string> open_with_default(const std::string& path);

// The file manager with `path` selected (org.freedesktop.FileManager1.ShowItems),
// or, when no file manager answers on the session bus, the folder that holds
// `path` opened with its default handler.
[[nodiscard]] std::expected<void, std::string> reveal_in_file_manager(const std::string& path);

// A web address with the default browser.
[[nodiscard]] std::expected<void, std::string> open_uri(const std::string& uri);

// The file URI of `path` with every byte that needs it escaped; a path that is
// not absolute is refused (empty result).
[[nodiscard]] std::string file_uri(const std::string& path);

}  // namespace vorna::app
