// app/update_download.h: downloading, verifying and staging the installer,
// and starting it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/update_state.h"

namespace vorna::app {

// The installer's file name from the manifest's url: the part after the
// last "/", at least 4 bytes, ending in ".run", without ":", "?" or "\".
// Empty when the url names no usable installer.
[[nodiscard]] std::string installer_name(std::string_view url);

// The updates folder: $XDG_CACHE_HOME/VornaFile/updates, with ~/.cache for
// an unset or relative XDG_CACHE_HOME. Empty when neither is known.
[[nodiscard]] std::string updates_folder();

// Downloads the pending manifest's installer into the updates folder,
// copies it into a sealed memory file, verifies that copy, and stages it,
// but only while `pending` still equals the manifest it started from: a
// download overtaken by an address change or a newer check is discarded.
// The DownloadResult or the failure text.
[[nodiscard]] std::expected<nlohmann::json, std::string> download_and_stage_update(Updater& updater);

}  // namespace vorna::app
