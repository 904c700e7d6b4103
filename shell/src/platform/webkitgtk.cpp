// The WebKitGTK 4.1 + GTK 3 backend: one window with a web view, the application origin as a custom
// URI scheme, the command bridge in an isolated script world, the system's default handler through GIO,
// file drops taken by the window, and GTK's main loop.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "../text.hpp"
#include "gl_renderer.hpp"
#include "glib_ptr.hpp"
#include "page_font.hpp"
#include "platform.hpp"
#include "webkitgtk_scripts.hpp"

namespace ardil::platform {
namespace {

// Everything is set up once by run(), in an order that matters: environment variables, GTK, the
// web context, the bridge, then the window and its view. After that gtk_main blocks and the work
// happens in signal callbacks on the main loop. The callbacks share one Shell, a local of run()
// passed as their untyped data pointer, so it must outlive the loop. Scheme requests go to
// handlers.serve, bridge messages to handlers.invoke and drags to handlers.drop, all called
// synchronously: a slow handler holds up the window.
struct Shell {
  const LaunchSpec* spec = nullptr;
  Handlers handlers;
  // True when the start URL begins with "file:". on_decide_policy then lets file navigations
  // through, since refusing them would block the start page itself.
  bool start_is_file = false;
  // Null until run() has created the view. Borrowed: the window that contains the view owns it.
  WebKitWebView* view = nullptr;
};

// ---- application origin -------------------------------------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  HttpResponse r = shell->handlers.serve(webkit_uri_scheme_request_get_uri(request));

  // The body moves into the GBytes without a copy and is freed with it.
  auto* body = new std::string(std::move(r.body));
  // The string object sits on the heap because a short string keeps its bytes inside itself, so
  // data() holds only while the object stays put. The free function receives the object, not the
  // data pointer.
  GBytesPtr bytes(g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body));
  auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  // The length comes from the GBytes because r.body has been moved from and its size no longer
  // counts.
  auto response = adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(r.status), nullptr);
  // Page script sees the Content-Type only when it is among the headers as well.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    // Appending keeps repeated names: two headers called Set-Cookie both stay, where replacing
    // would drop the first.
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    // The comparison is exact, so the serve handler must spell the name "Content-Type" for the
    // engine to learn the type.
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// ---- command bridge -----------------------------------------------------------------------------------

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  JSCContext* ctx = jsc_value_get_context(value);
  // The world script posts one JSON string, so any other kind of value is refused. Each path here
  // answers the reply before returning TRUE, which lets the promise on the page's side settle.
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "invalid bridge message");
    return TRUE;
  }
  GCharPtr text(jsc_value_to_string(value));
  // With exceptions turned off, malformed text yields a discarded value, for which is_object() is
  // false, so the next check covers it. An exception must not unwind through GLib's C frames.
  nlohmann::json msg = nlohmann::json::parse(text.get(), nullptr, false);
  // contains() has to come before each lookup: on a non-const object, operator[] would insert a
  // null under a missing key.
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string() || !msg.contains("origin") ||
      !msg["origin"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "invalid bridge message");
    return TRUE;
  }
  // Missing args become JSON null. The label comes from the window record, not the message, and
  // the origin was added by the world script from its own frame's location, so page script
  // supplies neither.
  Invocation call{msg["cmd"].get<std::string>(), msg.value("args", nlohmann::json()),
                  std::string(shell->spec->window->label), msg["origin"].get<std::string>()};
  Reply result = shell->handlers.invoke(call);
  if (result) {
    // The result crosses as JSON text, which the world script parses again. The string hi
    // therefore travels with its quotes, as "hi", and an object as its dump.
    auto out = adopt(jsc_value_new_string(ctx, result.value().dump().c_str()));
    webkit_script_message_reply_return_value(reply, out.get());
  } else {
    webkit_script_message_reply_return_error_message(reply, result.error().c_str());
  }
  return TRUE;
}

// ---- navigation ---------------------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    // A file dropped on a web view makes it navigate to the file; the shell takes drops itself.
    if (!shell->start_is_file && uri && g_str_has_prefix(uri, "file:")) {
      // ignore() settles the decision, and TRUE tells WebKit that it was handled here.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);  // one window only
    return TRUE;
  }
  // Everything else, response decisions included, gets the engine's default treatment.
  return FALSE;
}

// ---- file drops ---------------------------------------------------------------------------------------

void report_drop(Shell* shell, DropEvent::Kind kind, int x, int y, std::vector<std::string> paths = {}) {
  for (const std::string& p : paths) g_log("ardil-desktop", G_LOG_LEVEL_DEBUG, "file drop: %s", p.c_str());
  // The drop handler may be left empty, hence the test. serve and invoke are called without one
  // and must be set.
  if (shell->handlers.drop) shell->handlers.drop(DropEvent{kind, std::move(paths), x, y});
}

void install_drop_target(GtkWidget* window, GtkWidget* web_view, Shell* shell) {
  gtk_drag_dest_unset(web_view);  // the page gets no dropped files
  static const GtkTargetEntry kTargets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  // GTK_DEST_DEFAULT_MOTION is left out, so the drag-motion handler below must answer the drag
  // itself. GTK_DEST_DEFAULT_DROP makes GTK fetch the data on a drop and finish the drag after
  // drag-data-received has run.
  gtk_drag_dest_set(window, GtkDestDefaults(GTK_DEST_DEFAULT_DROP | GTK_DEST_DEFAULT_HIGHLIGHT), kTargets, 1, GDK_ACTION_COPY);
  g_signal_connect(window, "drag-motion",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, gint x, gint y, guint time, gpointer d) -> gboolean {
                     auto* s = static_cast<Shell*>(d);
                     // GTK has no signal for entering, so the first motion on a drag context
                     // counts as enter and leaves a mark on it. Motions that find the mark are
                     // over.
                     const bool first = g_object_get_data(G_OBJECT(c), "ardil-entered") == nullptr;
                     // Only the value being non-null matters; the context's own pointer serves,
                     // and no reference is taken.
                     if (first) g_object_set_data(G_OBJECT(c), "ardil-entered", c);
                     report_drop(s, first ? DropEvent::Kind::enter : DropEvent::Kind::over, x, y);
                     gdk_drag_status(c, GDK_ACTION_COPY, time);
                     return TRUE;
                   }),
                   shell);
  g_signal_connect(window, "drag-leave", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, guint, gpointer d) {
                     // GTK also emits drag-leave just before a drop, so the handler sees leave and
                     // then drop, and must not take leave to mean that the drag was abandoned.
                     // Leave has no position, hence 0, 0.
                     report_drop(static_cast<Shell*>(d), DropEvent::Kind::leave, 0, 0);
                   }),
                   shell);
  g_signal_connect(window, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* sel, guint, guint,
                                  gpointer d) {
                     std::vector<std::string> paths;
                     // Null when the data holds no URI list; the drop is then still reported, with
                     // no paths.
                     if (gchar** uris = gtk_selection_data_get_uris(sel)) {
                       for (gchar** u = uris; *u; ++u) {
                         GCharPtr path(g_filename_from_uri(*u, nullptr, nullptr));
                         paths.emplace_back(path ? path.get() : *u);
                       }
                       g_strfreev(uris);
                     }
                     report_drop(static_cast<Shell*>(d), DropEvent::Kind::drop, x, y, std::move(paths));
                   }),
                   shell);
}

// ---- window icon --------------------------------------------------------------------------------------

void set_window_icon(GtkWindow* window, const std::string& png) {
  if (png.empty()) return;
  auto loader = adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return;
  GError* err = nullptr;
  // Closing is what completes the decoding and reports truncated data. A failed write has already
  // closed the loader, so && rightly skips the second call.
  const bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(), &err) &&
                  gdk_pixbuf_loader_close(loader.get(), &err);
  take(err);
  GdkPixbuf* full = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;  // owned by the loader
  if (!full) return;  // no icon; start-up goes on
  GList* icons = nullptr;
  // The GList holds bare pointers, so these references keep the scaled icons alive until the
  // window has taken its own.
  std::vector<GObjectPtr<GdkPixbuf>> keep;
  for (int size : {32, 64, 128}) {
    keep.emplace_back(gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_BILINEAR));
    if (keep.back()) icons = g_list_append(icons, keep.back().get());
  }
  gtk_window_set_icon_list(window, icons);
  // Frees the list nodes only; keep releases the pixbufs.
  g_list_free(icons);
}

// ---- automation (test builds) ------------------------------------------------------------------------

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(shell->spec->window->title).c_str());
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session drives the one window there is.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                     // The view is read when the signal arrives, not when it is connected, because
                     // run() sets it later. WebKit accepts only a view built with
                     // is-controlled-by-automation, as run() does.
                     return static_cast<Shell*>(d)->view;
                   }),
                   shell);
}

WebKitCacheModel cache_model(CacheModel m) {
  switch (m) {
    case CacheModel::document_viewer: return WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER;
    case CacheModel::document_browser: return WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER;
    // Falls to the return below. With no default label, the compiler can warn when a new
    // enumerator is not handled.
    case CacheModel::web_browser: break;
  }
  return WEBKIT_CACHE_MODEL_WEB_BROWSER;
}

// The web context with the engine settings that must be given at construction (memory pressure).
GObjectPtr<WebKitWebContext> make_context(WebKitWebsiteDataManager* data_manager, const EngineSettings& engine) {
  // Stays null for a limit of zero or less, which leaves the engine's own memory handling in
  // place.
  WebKitMemoryPressureSettings* pressure = nullptr;
  if (engine.memory_limit_mib > 0) {
    pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, static_cast<guint>(engine.memory_limit_mib));
  }
  auto context = adopt(WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager,
                                                       "memory-pressure-settings", pressure, nullptr)));
  // The context copied the settings at construction, so this copy is freed here.
  if (pressure) webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(context.get(), cache_model(engine.cache_model));
  return context;
}

// Joins a base folder and a name: /home/u/.local/share and app give /home/u/.local/share/app. The
// view is copied into a string first because GLib needs a terminating null.
std::string user_dir(const gchar* base, std::string_view name) {
  GCharPtr path(g_build_filename(base, std::string(name).c_str(), nullptr));
  return path.get();
}

// The page's font configuration for the web processes, named in the environment here, early, with the
// rest of the engine's; filled in by resolve_page_font once GTK knows the desktop's font. A configuration
// the user chose stays.
std::optional<PageFontConfig> name_page_font_config(const EngineSettings& engine, std::string_view profile_name) {
  // A variable that is set but empty also counts as the user's choice, since g_getenv returns null
  // only when it is unset.
  if (!engine.resolve_page_font || g_getenv("FONTCONFIG_FILE")) return std::nullopt;
  auto config = PageFontConfig::create(user_dir(g_get_user_runtime_dir(), profile_name));
  if (!config) {
    std::cerr << "ardil-desktop: the page's fonts are left to the engine: " << config.error() << std::endl;
    return std::nullopt;
  }
  // Must follow create(), which loads the machine's configuration into this process. Set earlier,
  // the variable would make fontconfig load the generated file instead.
  g_setenv("FONTCONFIG_FILE", config.value().path().c_str(), TRUE);
  return std::move(config).value();
}

// Needs GTK initialised, as the default settings belong to a screen, and must run before the first
// page load, so that the web process finds the alias in the file. A failure is only logged, and
// the unaliased configuration stays in use.
void resolve_page_font(const PageFontConfig& config) {
  gchar* name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-font-name", &name, nullptr);
  // g_object_get returned a copy that is ours to free, possibly null. "Cantarell 11" resolves as
  // Cantarell, and null becomes an empty name, which is read as Sans.
  const GCharPtr font_name(name);
  if (auto done = config.resolve(kPageFontFamilies, system_font_family(name ? name : "")); !done) {
    std::cerr << "ardil-desktop: the page's fonts are left to the engine: " << done.error() << std::endl;
  }
}

}  // namespace

// Precondition: spec.window is not null, while spec.engine may be. Whatever spec points to must
// live until this returns, because the callbacks read it through the Shell.
Expected<int> run(const LaunchSpec& spec, Handlers handlers) {
  static const EngineSettings kEngineDefaults;
  const EngineSettings& engine = spec.engine ? *spec.engine : kEngineDefaults;
  const Renderer found = find_gl_renderer();
  const bool gpu = composite_on_gpu(engine.acceleration, found);
  // Before GTK starts threads that read the environment, and before the engine starts; the web processes
  // inherit it. What the user has set in the environment stays.
  for (const auto& [name, value] : engine_environment(engine, found)) {
    g_setenv(name.c_str(), value.c_str(), FALSE);
  }
  const auto page_font = name_page_font_config(engine, spec.profile_name);
  // Unlike gtk_init, this returns FALSE when there is no display instead of ending the process, so
  // the caller gets an error.
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display for the window");
  if (page_font) resolve_page_font(*page_font);
  const WindowRecord& rec = *spec.window;

  Shell shell{&spec, std::move(handlers), std::string_view(rec.url).starts_with("file:")};

  // Persistent profile: local storage, caches, service workers and cookies survive restarts.
  const std::string data_dir = user_dir(g_get_user_data_dir(), spec.profile_name);
  const std::string cache_dir = user_dir(g_get_user_cache_dir(), spec.profile_name);
  auto data_manager = adopt(webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                            "base-cache-directory", cache_dir.c_str(), nullptr));
  auto context = make_context(data_manager.get(), engine);
  const std::string cookies = data_dir + "/cookies.sqlite";
  // Set before the first load, so that even the start page's request carries the stored cookies.
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data_manager.get()),
                                               cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

  const std::string scheme(spec.app_scheme);
  // The scheme must be known before a page asks for it. The last argument is the destroy function,
  // null because the Shell is not the context's to free.
  webkit_web_context_register_uri_scheme(context.get(), scheme.c_str(), on_scheme_request, &shell, nullptr);
  // Page script of the start page may read the embedded files: cross-origin reads are allowed (the
  // responses name the start page's origin), and the scheme counts as secure, so an https start page does
  // not block it as mixed content.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  if (spec.automation) {
    webkit_web_context_set_automation_allowed(context.get(), TRUE);
    g_signal_connect(context.get(), "automation-started", G_CALLBACK(on_automation_started), &shell);
  }

  auto content = adopt(webkit_user_content_manager_new());
  const std::string world(kBridgeWorld), handler(kBridgeHandler);
  // One script, entry point first, so that the page script can already call invoke().
  const std::string entry = std::string(kBridgeEntryScript) + std::string(spec.page_script);
  const std::string world_script(kBridgeWorldScript);
  WebKitUserScript* page_js = webkit_user_script_new(entry.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  // A DOM event without a listener is lost, and the call's promise would stay pending. The world
  // script is therefore injected at document start in all frames, like the entry point.
  WebKitUserScript* world_js =
      webkit_user_script_new_for_world(world_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), world_js);
  webkit_user_content_manager_add_script(content.get(), page_js);
  webkit_user_script_unref(world_js);
  webkit_user_script_unref(page_js);
  // The signal's detail is the handler name, giving "script-message-with-reply-received::ardil".
  // It is connected before the handler is registered, so no message can arrive unheard.
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(content.get(), signal.c_str(), G_CALLBACK(on_bridge_message), &shell);
  // Naming the world keeps the handler out of the page's own. FALSE means the name is already
  // registered there.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), handler.c_str(),
                                                                               world.c_str())) {
    return fail("cannot register the command bridge");
  }

  auto settings = adopt(webkit_settings_new());
  webkit_settings_set_media_playback_requires_user_gesture(settings.get(), FALSE);
  webkit_settings_set_enable_javascript(settings.get(), !rec.javascript_disabled);
  // Compositing through a software GL renderer costs more memory and time than drawing without it.
  if (!gpu) {
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  } else if (engine.acceleration == Acceleration::always) {
    // With a GPU and any other acceleration setting, the policy stays at the engine's default.
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  }
  // WebKit's default policy lets only silent media start by itself, so sound has to be allowed
  // here too.
  auto policies = adopt(webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const std::string title(rec.title);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), rec.width, rec.height);
  gtk_window_set_resizable(GTK_WINDOW(window), rec.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), rec.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), rec.closable);
  gtk_window_set_keep_above(GTK_WINDOW(window), rec.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), rec.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(window), rec.focusable);
  if (rec.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  set_window_icon(GTK_WINDOW(window), spec.window_icon_png);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  // The context, the content manager and the automation flag can be given only at construction.
  // The view starts with a floating reference, which the window takes over when it is added.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
                                            content.get(), "settings", settings.get(), "website-policies",
                                            policies.get(), "is-controlled-by-automation", spec.automation, nullptr));
  shell.view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  gtk_container_add(GTK_CONTAINER(window), view);
  // When this is off, the view keeps its own drop handling, yet on_decide_policy still stops a
  // dropped file from replacing the page.
  if (rec.drag_drop_enabled) install_drop_target(window, view, &shell);

  // Comes after the signals, scripts and settings, so that they apply to the start page as well.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), rec.url.c_str());
  if (rec.visible) gtk_widget_show_all(window);
  if (rec.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (rec.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  // Puts the keyboard focus in the page, so that keys reach it without a click.
  if (rec.focus) gtk_widget_grab_focus(view);

  // Blocks until the window's destroy signal calls gtk_main_quit. The locals are then released in
  // reverse order, so this function's references to the content manager and context go before the
  // Shell their callbacks point to.
  gtk_main();
  return 0;
}

}  // namespace ardil::platform
