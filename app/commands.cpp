#include "app/commands.h"

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "app/app_log.h"
#include "app/app_state.h"
#include "app/asset_table.h"
#include "app/engine_client.h"
#include "app/service_launch.h"
#include "base/path.h"

namespace vorna::app {
namespace {

using Args = nlohmann::json;

constexpr std::string_view command_names[] = {
    "engine",       "open_path",     "reveal_path",    "app_info",     "get_settings",  "set_settings",
    "open_settings", "close_settings", "update_check", "update_download", "update_install"};

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string outcome_text(const std::expected<void, std::string>& outcome) {
  return outcome ? "Ok(())" : "Err(" + quoted_text(outcome.error()) + ")";
}

std::string json_type_phrase(const nlohmann::json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
  if (value.is_number_integer()) return "integer `" + value.dump() + "`";
  if (value.is_number()) return "floating point `" + value.dump() + "`";
  if (value.is_array()) return "a sequence";
  if (value.is_object()) return "a map";
  return "a string";
}

// An argument that any JSON value satisfies, null included.
std::expected<nlohmann::json, std::string> any_arg(const Args& args, std::string_view command, const char* key) {
  if (args.is_object()) {
    if (auto it = args.find(key); it != args.end()) return *it;
  }
  return std::unexpected("command " + std::string(command) + " missing required key " + key);
}

std::expected<std::string, std::string> string_arg(const Args& args, std::string_view command, const char* key) {
  auto value = any_arg(args, command, key);
  if (!value) return std::unexpected(value.error());
  if (!value->is_string()) {
    return std::unexpected("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                           "`: invalid type: " + json_type_phrase(*value) + ", expected a string");
  }
  return value->get<std::string>();
}

// Moves `work` to the blocking pool and its answer back to the main thread.
void run_task(CommandHost& host, Responder respond, std::function<CommandResult()> work) {
  host.run_blocking([&host, respond = std::move(respond), work = std::move(work)]() mutable {
    auto result = std::make_shared<CommandResult>(work());
    host.on_main([respond = std::move(respond), result] { respond(std::move(*result)); });
  });
}

CommandResult engine_command(AppState& app, const Args& args) {
  auto request = any_arg(args, "engine", "request");
  if (!request) return std::unexpected(request.error());
  const uint64_t id = app.request_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::string kind = engine_request_kind(*request);
  auto bytes = prepare_engine_request(*request, id);
  if (!bytes) return std::unexpected(bytes.error());
  const auto start = std::chrono::steady_clock::now();
  auto reply = engine_round_trip(app.pipe_name, *bytes, app.connection_pool);
  // While the service is out of reach only the change is logged, not each
  // failed call.
  const auto reach = app.reach.note(reply ? std::nullopt : std::optional(reply.error().text));
  if (reach.line) app_log(*reach.line);
  if (app_log_file_configured() && !reach.repeat) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    app_log(engine_summary_line(kind, *request, reply, ms));
  }
  if (!reply) {
    // A development service that cannot run here leaves no socket; the
    // window says why, not that the socket is missing, and that none will
    // be started.
    if (auto refusal = development_service_refusal(app)) {
      return std::unexpected(CommandFailure("service_unavailable: " + *refusal, UnavailableKind::not_started));
    }
    return std::unexpected(CommandFailure(std::move(reply.error().text), reply.error().kind));
  }
  return JsonText{std::move(reply->text)};
}

// The path an open or reveal acts on. A row whose path the page shows with
// U+FFFD (a name that is not UTF-8) also sends `path_bytes`, the real bytes
// in percent form; those are used then, and `path` is only shown.
struct TargetPath {
  std::string shown;  // `path` as the page sent it
  std::string real;   // the bytes handed to the file system
  std::string log;    // `shown` quoted, and the percent form when it was given
};

std::expected<TargetPath, std::string> target_path(const Args& args, std::string_view command) {
  auto shown = string_arg(args, command, "path");
  if (!shown) return std::unexpected(shown.error());
  TargetPath target{*shown, *shown, quoted_text(*shown)};
  if (!args.contains("path_bytes")) return target;
  auto bytes = string_arg(args, command, "path_bytes");
  if (!bytes) return std::unexpected(bytes.error());
  auto real = percent_decode_path(*bytes);
  if (!real || !real->starts_with('/')) {
    return std::unexpected("invalid args `path_bytes` for command `" + std::string(command) +
                           "`: not an absolute path in percent form");
  }
  target.real = std::move(*real);
  target.log += " (" + *bytes + ")";
  return target;
}

CommandResult open_path_command(CommandHost& host, const Args& args) {
  auto path = target_path(args, "open_path");
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  std::expected<void, std::string> outcome;
  if (!std::filesystem::exists(std::filesystem::path(path->real), ec) || ec) {
    outcome = std::unexpected(std::string("파일을 찾을 수 없습니다(마지막 색인 이후 바뀌었을 수 있음)"));
  } else {
    outcome = host.open_default(path->real);
  }
  app_log("open_path " + path->log + " -> " + outcome_text(outcome));
  if (!outcome) return std::unexpected(outcome.error());
  return nullptr;
}

CommandResult reveal_path_command(CommandHost& host, const Args& args) {
  auto path = target_path(args, "reveal_path");
  if (!path) return std::unexpected(path.error());
  auto outcome = host.reveal(path->real);
  app_log("reveal_path " + path->log + " -> " + outcome_text(outcome));
  if (!outcome) return std::unexpected(outcome.error());
  return nullptr;
}

nlohmann::json app_info(AppState& app) {
  nlohmann::json info = nlohmann::json::object();
  info["pid"] = uint64_t(::getpid());
  // The socket path people look for, not the name compared on the wire.
  info["pipe"] = app.socket_path;
  std::lock_guard lock(app.service_child_mu);
  info["spawned_service_pid"] = app.spawned_service_pid ? nlohmann::json(*app.spawned_service_pid) : nullptr;
  return info;
}

}  // namespace

std::string command_not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

bool dispatch_command(AppState& app, const AssetTable& assets, CommandHost& host, const std::string& name,
                      const nlohmann::json& args, Responder respond) {
  bool known = false;
  for (std::string_view n : command_names) known = known || n == name;
  // The configuration grants the pages their commands; a name it leaves out
  // is as unknown as a misspelt one.
  if (!known || !command_allowed(assets, name)) return false;

  if (name == "engine") {
    run_task(host, std::move(respond), [&app, args] { return engine_command(app, args); });
  } else if (name == "open_path") {
    run_task(host, std::move(respond), [&host, args] { return open_path_command(host, args); });
  } else if (name == "reveal_path") {
    run_task(host, std::move(respond), [&host, args] { return reveal_path_command(host, args); });
  } else if (name == "app_info") {
    respond(app_info(app));
  } else if (name == "get_settings") {
    respond(app.settings.view());
  } else if (name == "set_settings") {
    auto patch = any_arg(args, "set_settings", "patch");
    if (!patch) respond(std::unexpected(patch.error()));
    else respond(app.settings.set(*patch));
  } else if (name == "open_settings") {
    host.open_settings_window();
    respond(nullptr);
  } else if (name == "close_settings") {
    host.close_settings_window();
    respond(nullptr);
  } else if (name == "update_check") {
    run_task(host, std::move(respond), [&app] { return update_check_command(app); });
  } else if (name == "update_download") {
    run_task(host, std::move(respond), [&app] { return update_download_command(app); });
  } else {
    // The re-verification runs on a worker; the answer comes back here.
    update_install_command(app, [&host, respond = std::move(respond)](CommandResult result) {
      host.on_main([respond, result = std::move(result)] { respond(result); });
    });
  }
  return true;
}

}  // namespace vorna::app
