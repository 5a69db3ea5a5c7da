// platform/package_owner.h: whether a file was installed by the system's
// package manager (dpkg), whose files no program but apt may replace.
#pragma once

#include <string>
#include <string_view>

namespace vorna::platform {

// True when dpkg lists `path` (absolute, as the file system names it) among
// the files of the installed `package`, as `dpkg-query --listfiles` tells
// (with `admin_dir` as its database when not empty). A package that is not
// installed, or no dpkg at all, is false.
[[nodiscard]] bool dpkg_owns(std::string_view package, std::string_view path, const std::string& admin_dir = {});

}  // namespace vorna::platform
