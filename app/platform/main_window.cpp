// The main window and its web view (see main_window.hpp).

#include "app/platform/main_window.hpp"

#include <libsoup/soup.h>

#include <fmt/format.h>

#include "api/log.hpp"
#include "app/app_config.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/platform/glib_calls.hpp"
#include "app/platform/window_identity.hpp"
#include "app/shell/ui_assets.hpp"

namespace zorvik::app::platform {

using nlohmann::json;

namespace {

constexpr const char* kScheme = "zorvik";
constexpr const char* kEntryAddress = "zorvik://app/index.html";
constexpr const char* kMessageHandler = "zorvik";

void answer_scheme_request(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    static const std::string policy = content_security_policy(app_config());
    auto asset = serve_asset(embedded_ui_assets(), path != nullptr ? path : "/", policy);
    if (!asset) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The bytes are compiled into the program: the stream borrows them.
    GInputStream* stream = g_memory_input_stream_new_from_data(
        asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    const std::string content_type(asset->content_type);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (asset->content_security_policy) {
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    asset->content_security_policy->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

MainWindow::MainWindow(GtkApplication* app, const char* application_id, Commands commands,
                       std::function<bool()> close)
    : commands_(std::move(commands)), close_(std::move(close)) {
    // The interface keeps nothing in the web engine's storage: its context is ephemeral, so the
    // engine writes no website data or cache (by default it would, in a folder named after the
    // program, which is the installation's own). It lives as long as the program.
    auto* context = webkit_web_context_new_ephemeral();
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    webkit_web_context_register_uri_scheme(
        context, kScheme, +[](WebKitURISchemeRequest* request, gpointer) { answer_scheme_request(request); },
        nullptr, nullptr);

    // The page reaches the program through one message handler with replies; it needs no
    // injected script.
    auto* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
    g_signal_connect(content, "script-message-with-reply-received::zorvik",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                         static_cast<MainWindow*>(self)->on_script_message(value, reply);
                         return TRUE;
                     }),
                     this);

    web_view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    // The page is the program's own: navigation elsewhere is refused.
    g_signal_connect(web_view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) -> gboolean {
                         if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                         auto* action = webkit_navigation_policy_decision_get_navigation_action(
                             WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                         const char* uri =
                             webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                         if (uri != nullptr && g_str_has_prefix(uri, "zorvik://app/")) return FALSE;
                         webkit_policy_decision_ignore(decision);
                         return TRUE;
                     }),
                     nullptr);

    window_ = GTK_WINDOW(gtk_application_window_new(app));
    // Desktops find the window's launcher by the program's identifier, not by the name of its
    // log-on's instance.
    keep_desktop_identity(GTK_WIDGET(window_), application_id);
    gtk_window_set_title(window_, "Zorvik Fichiers");
    gtk_window_set_default_size(window_, 480, 640);
    GdkGeometry geometry{};
    geometry.min_width = 420;
    geometry.min_height = 560;
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
    g_signal_connect(window_, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         return static_cast<MainWindow*>(self)->close_() ? TRUE : FALSE;
                     }),
                     this);
    webkit_web_view_load_uri(web_view_, kEntryAddress);
}

// One command call from the page: the object {command, args}. The promise of postMessage resolves
// with the command's JSON value, or rejects with the error text unchanged.
void MainWindow::on_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    webkit_script_message_reply_ref(reply);
    JSCContext* context = jsc_value_get_context(value);
    g_object_ref(context);
    auto answer = [reply, context](CommandResult result) {
        // Serialised on the answering thread; the reply itself is made on the main thread.
        std::optional<std::string> text;
        std::string error;
        if (result) {
            text = result->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        } else {
            error = std::move(result.error());
        }
        post_to_main([reply, context, text = std::move(text), error = std::move(error)] {
            if (text) {
                JSCValue* reply_value = jsc_value_new_from_json(context, text->c_str());
                webkit_script_message_reply_return_value(reply, reply_value);
                g_object_unref(reply_value);
            } else {
                webkit_script_message_reply_return_error_message(reply, error.c_str());
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    };
    json message;
    if (jsc_value_is_object(value)) {
        char* text = jsc_value_to_json(value, 0);
        if (text != nullptr) message = json::parse(text, nullptr, false);
        g_free(text);
    }
    if (!message.is_object() || !message.contains("command") || !message["command"].is_string()) {
        answer(std::unexpected(std::string("invalid command message")));
        return;
    }
    std::string name = message["command"].get<std::string>();
    log::get("zorvik_drive_lib")->debug("commande de l’interface: {}", name);
    json args = message.contains("args") ? message["args"] : json::object();
    // Shell facilities only for the program's own page in the main window.
    const char* page = webkit_web_view_get_uri(web_view_);
    const bool from_embedded = page != nullptr && g_str_has_prefix(page, "zorvik://app/");
    if (!is_command_permitted(app_config(), name, kMainWindowLabel, from_embedded)) {
        answer(std::unexpected(command_not_found_text(name)));
        return;
    }
    commands_(std::move(name), std::move(args), std::move(answer));
}

void MainWindow::deliver_event(const std::string& event, const std::string& payload_json) {
    const auto script =
        fmt::format("window.__zorvikEmit && window.__zorvikEmit({}, {});",
                    json(event).dump(-1, ' ', false, json::error_handler_t::replace), payload_json);
    webkit_web_view_evaluate_javascript(web_view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
}

std::expected<void, std::string> MainWindow::Control::hide() {
    gtk_widget_hide(GTK_WIDGET(owner_.window_));
    return {};
}
std::expected<void, std::string> MainWindow::Control::unminimize() {
    gtk_window_deiconify(owner_.window_);
    return {};
}
std::expected<void, std::string> MainWindow::Control::show() {
    gtk_widget_show_all(GTK_WIDGET(owner_.window_));
    return {};
}
std::expected<void, std::string> MainWindow::Control::focus() {
    gtk_window_present(owner_.window_);
    return {};
}

}  // namespace zorvik::app::platform
