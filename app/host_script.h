// app/host_script.h: the shell's script, run in every page at document start
// before the page's own scripts. It publishes the host API
//   window.__VORNA_HOST__.invoke(command, args) -> Promise of the JSON result,
//     rejected with the failure's text, or, for an `engine` call that reached
//     no service that serves it, with {message, kind} (kind: a name of
//     ui/unavailable.js; the object's text is the message)
//   window.__VORNA_HOST__.listen(event, handler) -> Promise of an unlisten function
// (the handler receives {event, payload}), and the function through which
// the native side delivers events.
#pragma once
#include <string>

#include "app/asset_table.h"

namespace vorna::app {

// The script, with the events the pages may listen to built in.
[[nodiscard]] std::string host_script(const AssetTable& table);

// The name of the script message handler the script posts to.
inline constexpr const char* host_message_handler = "vornaHost";

// JS that delivers `event` with the JSON `payload` to the page's listeners.
[[nodiscard]] std::string emit_event_script(const std::string& event, const std::string& payload_json);

}  // namespace vorna::app
