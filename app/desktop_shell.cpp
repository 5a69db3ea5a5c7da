#include "app/desktop_shell.h"

#include <cairo.h>
#include <glib-unix.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_log.h"
#include "app/app_state.h"
#include "app/asset_table.h"
#include "app/commands.h"
#include "app/desktop_open.h"
#include "app/host_script.h"
#include "app/settings.h"
#include "app/test_hook.h"
#include "app/update_hook.h"
#include "platform/single_instance.h"
#include "platform/user_files.h"

namespace vorna::app {
namespace {

constexpr const char* main_title = "보르나파일";
constexpr const char* settings_title = "보르나파일 설정";
constexpr int worker_threads = 8;  // parallel engine calls each hold one while the service answers
// How long a tray may take to show the icon (a StatusNotifier host to
// answer, an XEmbed tray to embed it) before a hidden main window is shown
// for want of one; a tray still busy embedding gets tray_settle_rounds.
constexpr guint tray_settle_ms = 1500;
constexpr int tray_settle_rounds = 8;

bool focus_wanted() {
  const char* v = std::getenv("VORNA_WINDOW_NOFOCUS");
  return !(v != nullptr && std::strcmp(v, "1") == 0);
}

const char* bool_text(bool v) { return v ? "true" : "false"; }

// Where the icon named `name` is found when the icon theme does not have it:
// a program run from the build tree finds the icons the build renders in
// <build>/icons, one or two folders above it. Empty when installed (the
// theme has it) or when nothing is found.
std::string build_tree_icon_folder(const std::string& name) {
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), name.c_str())) return {};
  auto own = platform::self_exe_path();
  if (!own) return {};
  std::string dir = own->substr(0, own->rfind('/'));
  for (int up = 0; up < 3; ++up) {
    const std::string folder = dir + "/icons";
    if (g_file_test((folder + "/hicolor/scalable/apps/" + name + ".svg").c_str(), G_FILE_TEST_IS_REGULAR)) return folder;
    dir = dir.substr(0, dir.rfind('/'));
  }
  return {};
}

constexpr int stop_signal_numbers[3] = {SIGTERM, SIGINT, SIGHUP};

// Whether an XEmbed system tray runs on the window's screen: it owns the
// screen's _NET_SYSTEM_TRAY_S<n> selection.
bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  const std::string name =
      "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display)));
  const Atom selection = XInternAtom(x, name.c_str(), False);
  return XGetSelectionOwner(x, selection) != None;
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "SIGHUP";
  }
}


// The tray indicator, with a fallback of our own for a desktop whose tray
// speaks only XEmbed (no StatusNotifier host). The library's own fallback
// names its GtkStatusIcon right after making it; GTK renames an icon whose
// window is realised but not yet embedded by hiding, unrealising and showing
// it again, and the map that follows thaws updates that were never frozen:
// "Gdk-CRITICAL gdk_window_thaw_toplevel_updates: assertion ... failed" at
// every start. This one never renames the icon (its window class is the
// program's already), and opens the menu on the right button only; a left
// click shows the main window.
struct VornaTrayIndicator {
  AppIndicator parent;
};
struct VornaTrayIndicatorClass {
  AppIndicatorClass parent_class;
};
G_DEFINE_TYPE(VornaTrayIndicator, vorna_tray_indicator, APP_INDICATOR_TYPE)

// Set on the indicator: what the fallback icon reports to.
class TrayFallbackSink {
 public:
  virtual ~TrayFallbackSink() = default;
  virtual void tray_icon_changed(GtkStatusIcon* icon) = 0;  // null: gone
  virtual void tray_icon_clicked() = 0;
};
constexpr const char* tray_sink_key = "vorna-tray-sink";

TrayFallbackSink* tray_sink(AppIndicator* indicator) {
  return static_cast<TrayFallbackSink*>(g_object_get_data(G_OBJECT(indicator), tray_sink_key));
}

GtkStatusIcon* tray_fallback(AppIndicator* indicator) {
  // GtkStatusIcon is deprecated, and it is still what an XEmbed tray embeds.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* icon = gtk_status_icon_new_from_icon_name(app_indicator_get_icon(indicator));
  gtk_status_icon_set_title(icon, app_indicator_get_title(indicator));
  gtk_status_icon_set_tooltip_text(icon, app_indicator_get_title(indicator));
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                     GtkMenu* menu = app_indicator_get_menu(APP_INDICATOR(data));
                     if (menu != nullptr) gtk_menu_popup_at_pointer(menu, nullptr);
                   }),
                   indicator);
  g_signal_connect(icon, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer data) {
                     if (TrayFallbackSink* sink = tray_sink(APP_INDICATOR(data))) sink->tray_icon_clicked();
                   }),
                   indicator);
  if (TrayFallbackSink* sink = tray_sink(indicator)) sink->tray_icon_changed(icon);
  return icon;
}

// A StatusNotifier host appeared: the indicator shows there instead.
void tray_unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
  if (TrayFallbackSink* sink = tray_sink(indicator)) sink->tray_icon_changed(nullptr);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_visible(icon, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(icon);
}

void vorna_tray_indicator_class_init(VornaTrayIndicatorClass* cls) {
  APP_INDICATOR_CLASS(cls)->fallback = tray_fallback;
  APP_INDICATOR_CLASS(cls)->unfallback = tray_unfallback;
}

void vorna_tray_indicator_init(VornaTrayIndicator*) {}

class Shell final : public CommandHost, public TestHookTarget, public TrayFallbackSink {
 public:
  Shell(AppState& app, const AssetTable& assets, ShellOptions options)
      : app_(app),
        assets_(assets),
        tray_flag_(options.tray),
        activation_(std::move(options.activation)),
        stop_signals_(options.stop_signals) {}
  ~Shell() override;

  void setup();
  int exit_code() const { return exit_code_; }

  // CommandHost
  void run_blocking(std::function<void()> job) override;
  void on_main(std::function<void()> fn) override;
  void open_settings_window() override;
  void close_settings_window() override;
  std::expected<void, std::string> open_default(const std::string& path) override { return open_with_default(path); }
  std::expected<void, std::string> reveal(const std::string& path) override { return reveal_in_file_manager(path); }

  // TestHookTarget
  WebKitWebView* hook_view(bool settings) override { return settings ? settings_view_ : main_view_; }
  nlohmann::json window_state() override;
  nlohmann::json tray_menu_state() override;
  bool activate_tray_item(const std::string& id) override;
  bool request_close(bool settings) override;

  // TrayFallbackSink
  void tray_icon_changed(GtkStatusIcon* icon) override;
  void tray_icon_clicked() override { show_main_window(); }

 private:
  WebKitWebView* make_view(const char* page);
  void build_tray();
  bool tray_shown() const;
  void watch_tray();
  void schedule_tray_settle();
  void settle_tray();
  void show_main_window();
  void navigate_main_window(const char* view);
  void quit(int code);
  void window_gone(GtkWidget* window);

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_host_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self);
  static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget* window, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer);
  static gboolean on_activation(gint fd, GIOCondition, gpointer self);
  static void run_job(gpointer job, gpointer);

  AppState& app_;
  const AssetTable& assets_;
  const bool tray_flag_;
  platform::Fd activation_;
  StopSignalSources* stop_signals_;
  int exit_code_ = 0;
  bool quitting_ = false;

  std::string icon_name_;    // the program's icon in the icon theme
  std::string icon_folder_;  // the build tree's icons, when run from there
  WebKitWebContext* context_ = nullptr;
  std::string host_script_;
  GtkWidget* main_window_ = nullptr;
  WebKitWebView* main_view_ = nullptr;
  GtkWidget* settings_window_ = nullptr;
  WebKitWebView* settings_view_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GtkStatusIcon* tray_icon_ = nullptr;  // the XEmbed fallback while it stands in for the indicator
  bool indicator_connected_ = false;    // a StatusNotifier host shows the indicator
  guint tray_settle_source_ = 0;
  int tray_settle_round_ = 0;
  GtkWidget* menu_ = nullptr;
  std::vector<std::pair<std::string, GtkWidget*>> menu_items_;
  GThreadPool* pool_ = nullptr;
  guint activation_source_ = 0;
  std::unique_ptr<TestHook> test_hook_;
};

}  // namespace

StopSignalSources::StopSignalSources() {
  for (int i = 0; i < 3; ++i) {
    slots_[i] = {this, stop_signal_numbers[i]};
    sources_[i] = g_unix_signal_add(stop_signal_numbers[i], reinterpret_cast<GSourceFunc>(&dispatch), &slots_[i]);
  }
}

StopSignalSources::~StopSignalSources() {
  for (unsigned source : sources_) {
    if (source != 0) g_source_remove(source);
  }
}

int StopSignalSources::dispatch(void* data) {
  auto* slot = static_cast<Slot*>(data);
  if (slot->self->on_signal_) slot->self->on_signal_(slot->signal);
  return G_SOURCE_CONTINUE;
}

namespace {

Shell::~Shell() {
  if (activation_source_ != 0) g_source_remove(activation_source_);
  if (tray_settle_source_ != 0) g_source_remove(tray_settle_source_);
  // Jobs still waiting on the service are not awaited: the process is ending.
  if (pool_ != nullptr) g_thread_pool_free(pool_, TRUE, FALSE);
  if (context_ != nullptr) g_object_unref(context_);
}

void Shell::run_job(gpointer job, gpointer) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(job));
  (*fn)();
}

void Shell::run_blocking(std::function<void()> job) {
  g_thread_pool_push(pool_, new std::function<void()>(std::move(job)), nullptr);
}

void Shell::on_main(std::function<void()> fn) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void Shell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = resolve_asset(self->assets_, path != nullptr ? path : "/");
  std::expected<std::string, std::string> body =
      asset != nullptr ? decompress_asset(*asset) : std::unexpected(std::string("no such page"));
  if (!body) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", body.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = body->size();
  GBytes* bytes = g_bytes_new_take(g_memdup2(body->data(), size), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // Content-Type must travel in the header set: the response's own content
  // type is dropped once headers are set.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const std::string mime(asset->mime);
  soup_message_headers_replace(headers, "Content-Type", mime.c_str());
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  if (mime.starts_with("text/html")) {
    const std::string policy = page_content_security_policy(self->assets_);
    soup_message_headers_replace(headers, "Content-Security-Policy", policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean Shell::on_host_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer data) {
  auto* self = static_cast<Shell*>(data);
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  if (jsc_value_is_object(value)) {
    JSCValue* command = jsc_value_object_get_property(value, "command");
    if (jsc_value_is_string(command)) {
      char* text = jsc_value_to_string(command);
      name = text;
      g_free(text);
    }
    g_object_unref(command);
    JSCValue* raw = jsc_value_object_get_property(value, "args");
    char* json = jsc_value_to_json(raw, 0);
    if (json != nullptr) {
      args = nlohmann::json::parse(json, nullptr, false);
      if (args.is_discarded()) args = nlohmann::json::object();
      g_free(json);
    }
    g_object_unref(raw);
  }
  // The reply outlives this call; the context turns the answer into a value.
  auto held = std::shared_ptr<WebKitScriptMessageReply>(webkit_script_message_reply_ref(reply),
                                                        webkit_script_message_reply_unref);
  auto context = std::shared_ptr<JSCContext>(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), g_object_unref);
  // Every reply is an object that the host script opens: {"answer": value},
  // or {"failure": {"message": text, "kind": name}} (kind only when the
  // failure has one), which it turns into the call's rejection.
  Responder respond = [held, context](CommandResult result) {
    if (!result) {
      nlohmann::json failure = {{"message", result.error().text}};
      if (result.error().kind) failure["kind"] = unavailable_kind_name(*result.error().kind);
      const std::string json =
          nlohmann::json{{"failure", failure}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      JSCValue* reply = jsc_value_new_from_json(context.get(), json.c_str());
      webkit_script_message_reply_return_value(held.get(), reply);
      g_object_unref(reply);
      return;
    }
    JSCValue* answer = nullptr;
    if (const auto* text = std::get_if<JsonText>(&*result)) {
      // A reply the engine client has checked: the page parses it once.
      answer = jsc_value_new_string(context.get(), text->text.c_str());
    } else {
      const std::string json =
          std::get<nlohmann::json>(*result).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      answer = jsc_value_new_from_json(context.get(), json.c_str());
    }
    JSCValue* reply = jsc_value_new_object(context.get(), nullptr, nullptr);
    jsc_value_object_set_property(reply, "answer", answer);
    g_object_unref(answer);
    webkit_script_message_reply_return_value(held.get(), reply);
    g_object_unref(reply);
  };
  if (!dispatch_command(self->app_, self->assets_, *self, name, args, respond)) {
    respond(std::unexpected(command_not_found_text(name)));
  }
  return TRUE;
}

gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  // The windows show our pages only; a link elsewhere goes nowhere.
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || uri == nullptr ||
      std::strncmp(uri, "vorna://app/", 12) != 0) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

WebKitWebView* Shell::make_view(const char* page) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + host_message_handler).c_str(),
                   G_CALLBACK(on_host_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, host_message_handler, nullptr);
  WebKitUserScript* script =
      webkit_user_script_new(host_script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // Software rendering either way here; without the compositing path the
  // web process needs about 80 MiB less.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  webkit_web_view_load_uri(view, (std::string("vorna://app/") + page).c_str());
  return view;
}

void Shell::setup() {
  pool_ = g_thread_pool_new(run_job, nullptr, worker_threads, FALSE, nullptr);
  host_script_ = host_script(assets_);
  context_ = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context_, "vorna", on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, "vorna");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "vorna");

  // One icon, the program's own, for every window and the tray.
  icon_name_ = std::string(assets_.identifier);
  icon_folder_ = build_tree_icon_folder(icon_name_);
  if (!icon_folder_.empty()) gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_folder_.c_str());
  gtk_window_set_default_icon_name(icon_name_.c_str());

  const bool focus = focus_wanted();
  const bool visible = !tray_flag_;
  main_window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(main_window_), main_title);
  gtk_window_set_default_size(GTK_WINDOW(main_window_), 1280, 800);
  gtk_widget_set_size_request(main_window_, 900, 600);
  gtk_window_set_focus_on_map(GTK_WINDOW(main_window_), focus && visible);
  main_view_ = make_view("index.html");
  g_signal_connect(main_view_, "load-changed", G_CALLBACK(on_load_changed), this);
  gtk_container_add(GTK_CONTAINER(main_window_), GTK_WIDGET(main_view_));
  g_signal_connect(main_window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(main_window_, "destroy", G_CALLBACK(on_destroy), this);
  gtk_widget_show(GTK_WIDGET(main_view_));
  if (visible) {
    if (focus) gtk_window_present(GTK_WINDOW(main_window_));
    else gtk_widget_show(main_window_);
  } else {
    gtk_widget_realize(main_window_);  // the page loads and runs while hidden
  }
  app_log(std::string("창 생성(포커스 ") + bool_text(focus) + ", 보임 " + bool_text(visible) + ")");

  build_tray();
  // A start hidden in the tray waits for the tray to show the icon.
  if (!visible) watch_tray();

  if (activation_) {
    activation_source_ = g_unix_fd_add(activation_.get(), G_IO_IN, on_activation, this);
  }
  if (stop_signals_ != nullptr) {
    stop_signals_->on_signal([this](int signal) {
      app_log(std::string("신호 ") + signal_name(signal) + ": 종료");
      quit(0);
    });
  }
  if (const char* hook = std::getenv("VORNA_TEST_HOOK"); hook != nullptr && *hook != '\0') {
    test_hook_ = std::make_unique<TestHook>(hook, *this);
  }
  const Settings settings = app_.settings.copy();
  connect_update_shell(
      app_,
      [this](const std::string& title) {
        on_main([this, title] {
          if (main_window_ != nullptr) gtk_window_set_title(GTK_WINDOW(main_window_), title.c_str());
        });
      },
      [this](int code) { on_main([this, code] { quit(code); }); });
  if (settings.update_auto_check && settings.update_url.starts_with("https://")) {
    start_startup_update_check(app_);
  }
}

void Shell::build_tray() {
  menu_ = gtk_menu_new();
  auto add = [this](const char* id, const std::string& label, bool enabled) {
    GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
    gtk_widget_set_sensitive(item, enabled);
    g_object_set_data_full(G_OBJECT(item), "vorna-id", g_strdup(id), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
                       auto* self = static_cast<Shell*>(data);
                       const std::string id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vorna-id"));
                       app_log("트레이 메뉴 " + id);
                       if (id == "home") {
                         (void)open_uri(homepage_url);
                       } else if (id == "open") {
                         self->show_main_window();
                       } else if (id == "search" || id == "capacity" || id == "dup") {
                         self->navigate_main_window(id.c_str());
                       } else if (id == "settings") {
                         app_log("트레이 → 설정 창");
                         self->open_settings_window();
                       } else if (id == "quit") {
                         app_log("트레이 종료");
                         self->quit(0);
                       }
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    menu_items_.emplace_back(id, item);
  };
  auto separator = [this] { gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new()); };
  add("home", std::string("보르나파일 v") + app_version, true);
  separator();
  add("open", "열기", true);
  add("search", "파일 검색", true);
  add("capacity", "용량 탐색", true);
  add("dup", "중복 정리", has_dup_view(assets_));
  separator();
  add("settings", "설정", true);
  separator();
  add("quit", "종료", true);
  gtk_widget_show_all(menu_);

  // Without a StatusNotifier host (or a session bus) the indicator stays
  // unseen and the program runs on; the library says so once on stderr.
  indicator_ = APP_INDICATOR(g_object_new(vorna_tray_indicator_get_type(), "id", "vornafile", "icon-name",
                                          icon_name_.c_str(), "category", "ApplicationStatus", "title", main_title,
                                          nullptr));
  g_object_set_data(G_OBJECT(indicator_), tray_sink_key, static_cast<TrayFallbackSink*>(this));
  if (!icon_folder_.empty()) app_indicator_set_icon_theme_path(indicator_, icon_folder_.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer data) {
                     auto* self = static_cast<Shell*>(data);
                     self->indicator_connected_ = connected;
                     self->watch_tray();
                   }),
                   this);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

void Shell::tray_icon_changed(GtkStatusIcon* icon) {
  tray_icon_ = icon;
  if (icon != nullptr) {
    g_signal_connect(icon, "notify::embedded",
                     G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) { static_cast<Shell*>(data)->watch_tray(); }),
                     this);
  }
  watch_tray();
}

// The icon is seen only on a StatusNotifier host (the indicator is
// connected and needs no fallback) or in an XEmbed tray that embedded the
// fallback. A desktop with neither (stock GNOME) shows no icon at all.
bool Shell::tray_shown() const {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (tray_icon_ != nullptr) return gtk_status_icon_is_embedded(tray_icon_);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return indicator_connected_;
}

// The tray changed, or the main window went to it: once the tray has had
// its time, a hidden main window with no icon to bring it back is shown.
void Shell::watch_tray() {
  tray_settle_round_ = 0;
  schedule_tray_settle();
}

void Shell::schedule_tray_settle() {
  if (tray_settle_source_ != 0) return;
  tray_settle_source_ = g_timeout_add(
      tray_settle_ms,
      [](gpointer data) -> gboolean {
        static_cast<Shell*>(data)->settle_tray();
        return G_SOURCE_REMOVE;
      },
      this);
}

void Shell::settle_tray() {
  tray_settle_source_ = 0;
  if (quitting_ || main_window_ == nullptr || gtk_widget_get_visible(main_window_) || tray_shown()) return;
  // Still on its way: no answer from the session bus yet, or an XEmbed
  // tray that has not embedded the icon yet.
  const bool pending = (tray_icon_ == nullptr && indicator_ != nullptr) || (tray_icon_ != nullptr && xembed_tray_present());
  if (pending && ++tray_settle_round_ < tray_settle_rounds) {
    schedule_tray_settle();
    return;
  }
  app_log("트레이 아이콘이 보이지 않아 주 창 보임");
  show_main_window();
}

void Shell::show_main_window() {
  if (main_window_ != nullptr) {
    gtk_widget_show(main_window_);
    gtk_window_deiconify(GTK_WINDOW(main_window_));
    if (focus_wanted()) gtk_window_present(GTK_WINDOW(main_window_));
  }
  app_log("주 창 보임");
}

void Shell::navigate_main_window(const char* view) {
  show_main_window();
  std::string outcome = "Ok(())";
  if (main_view_ != nullptr) {
    webkit_web_view_evaluate_javascript(main_view_, emit_event_script("vorna://navigate", nlohmann::json(view).dump()).c_str(),
                                        -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  } else {
    outcome = "Err(\"주 창이 없습니다\")";
  }
  app_log(std::string("트레이 → vorna://navigate ") + view + " -> " + outcome);
}

void Shell::open_settings_window() {
  // GTK runs on this thread only, so the check and the creation cannot be
  // split by a second request: two quick requests make one window.
  if (settings_window_ != nullptr) {
    gtk_widget_show(settings_window_);
    gtk_window_deiconify(GTK_WINDOW(settings_window_));
    if (focus_wanted()) gtk_window_present(GTK_WINDOW(settings_window_));
    app_log("설정 창 다시 보임");
    return;
  }
  const bool focus = focus_wanted();
  settings_window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(settings_window_), settings_title);
  gtk_window_set_default_size(GTK_WINDOW(settings_window_), 620, 720);
  gtk_widget_set_size_request(settings_window_, 520, 520);
  gtk_window_set_focus_on_map(GTK_WINDOW(settings_window_), focus);
  WebKitWebView* view = make_view("settings.html");
  gtk_container_add(GTK_CONTAINER(settings_window_), GTK_WIDGET(view));
  settings_view_ = view;
  g_signal_connect(settings_window_, "destroy", G_CALLBACK(on_destroy), this);
  gtk_widget_show_all(settings_window_);
  if (focus) gtk_window_present(GTK_WINDOW(settings_window_));
  app_log("설정 창 열기 -> Ok(())");
}

void Shell::close_settings_window() {
  if (settings_window_ != nullptr) gtk_window_close(GTK_WINDOW(settings_window_));
}

gboolean Shell::on_delete(GtkWidget* window, GdkEvent*, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  if (self->quitting_ || window != self->main_window_) return FALSE;
  if (!self->app_.settings.copy().close_to_tray) return FALSE;
  if (!self->tray_shown()) {
    // Hidden with no icon to bring it back, the program would run on
    // unseen: it ends as the tray's quit item ends it.
    app_log("트레이 아이콘이 없어 창을 닫으며 종료");
    self->quit(0);
    return FALSE;
  }
  gtk_widget_hide(window);
  return TRUE;
}

void Shell::on_destroy(GtkWidget* window, gpointer data) { static_cast<Shell*>(data)->window_gone(window); }

void Shell::window_gone(GtkWidget* window) {
  if (window == main_window_) {
    main_window_ = nullptr;
    main_view_ = nullptr;
  }
  if (window == settings_window_) {
    settings_window_ = nullptr;
    settings_view_ = nullptr;
  }
  // The program does not keep itself alive once its last window is gone.
  if (main_window_ == nullptr && settings_window_ == nullptr && !quitting_) quit(0);
}

void Shell::quit(int code) {
  if (quitting_) return;
  quitting_ = true;
  exit_code_ = code;
  gtk_main_quit();
}

void Shell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  if (event == WEBKIT_LOAD_FINISHED && self->test_hook_) self->test_hook_->main_page_loaded();
}

gboolean Shell::on_activation(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  if (platform::take_activation_requests(self->activation_)) self->show_main_window();
  return G_SOURCE_CONTINUE;
}

nlohmann::json Shell::window_state() {
  nlohmann::json state = nlohmann::json::object();
  state["main_exists"] = main_window_ != nullptr;
  state["main_visible"] = main_window_ != nullptr && gtk_widget_get_visible(main_window_);
  state["settings_exists"] = settings_window_ != nullptr;
  int toplevels = 0;
  GList* list = gtk_window_list_toplevels();
  for (GList* l = list; l != nullptr; l = l->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
    if (title != nullptr && std::strcmp(title, settings_title) == 0) ++toplevels;
  }
  g_list_free(list);
  state["settings_windows"] = toplevels;
  return state;
}

nlohmann::json Shell::tray_menu_state() {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& [id, item] : menu_items_) {
    items.push_back({{"id", id},
                     {"label", gtk_menu_item_get_label(GTK_MENU_ITEM(item))},
                     {"enabled", bool(gtk_widget_get_sensitive(item))}});
  }
  nlohmann::json state = nlohmann::json::object();
  state["items"] = std::move(items);
  state["indicator"] = indicator_ != nullptr;
  // Whether an XEmbed tray holds the fallback icon.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  state["fallback_embedded"] = tray_icon_ != nullptr && gtk_status_icon_is_embedded(tray_icon_);
  G_GNUC_END_IGNORE_DEPRECATIONS
  state["shown"] = tray_shown();  // on a StatusNotifier host or in an XEmbed tray
  return state;
}

bool Shell::request_close(bool settings) {
  GtkWidget* window = settings ? settings_window_ : main_window_;
  if (window == nullptr) return false;
  gtk_window_close(GTK_WINDOW(window));  // the delete event a window manager sends
  return true;
}

bool Shell::activate_tray_item(const std::string& id) {
  for (const auto& [item_id, item] : menu_items_) {
    if (item_id == id) {
      gtk_menu_item_activate(GTK_MENU_ITEM(item));
      return true;
    }
  }
  return false;
}

}  // namespace

int run_desktop_shell(AppState& app, const AssetTable& assets, ShellOptions options) {
  // The shell stays alive until the process ends: jobs still running on the
  // pool may call back into it.
  auto* shell = new Shell(app, assets, std::move(options));
  shell->setup();
  gtk_main();
  return shell->exit_code();
}

}  // namespace vorna::app
