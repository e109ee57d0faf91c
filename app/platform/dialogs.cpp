// The native dialogs (see dialogs.hpp): each shown from the main thread, answered through its
// response signal, and listed while open so that a quit can close it.

#include "app/platform/dialogs.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "api/api_error.hpp"
#include "app/platform/glib_calls.hpp"

namespace zorvik::app::platform {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The folder picker's and the save dialog's answers that cannot be used as a local path.
constexpr std::string_view kUnusableFolderText =
    "Ce dossier ne peut pas être utilisé : son chemin n’est pas un chemin local en UTF-8.";
constexpr std::string_view kNotALocalFileText = "L’emplacement choisi n’est pas un fichier local.";

// Where the file dialogs open: the user's documents folder (XDG), or the home folder when there
// is none. Left to itself GTK would open on the working folder, which may be anything (the
// source tree under scripts/run).
std::string dialog_start_folder() {
    const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    if (documents != nullptr && g_file_test(documents, G_FILE_TEST_IS_DIR)) return documents;
    return g_get_home_dir();
}

// A local path as the interface's text; none when it is not valid UTF-8.
std::optional<std::string> path_text(GFile* file) {
    char* path = file != nullptr ? g_file_get_path(file) : nullptr;
    if (path == nullptr) return std::nullopt;
    std::string text(path);
    g_free(path);
    if (!api::is_valid_utf8(text)) return std::nullopt;
    return text;
}

// What a response handler holds: the list it leaves, and what it answers.
template <class T>
struct Response {
    Dialogs* dialogs;
    T reply;
};

}  // namespace

// The dialog is shown from the main thread unless the waits have ended meanwhile: the quit has
// answered then. The main thread itself never waits: waiting there would stop the loop that must
// show the dialog.
template <class R, class Show>
R Dialogs::ask(UserWaits& waits, const R& cancelled, Show show) {
    if (on_main_thread()) return std::unexpected(std::string("dialogue demandé depuis le fil principal"));
    return ask_user(waits, cancelled, [&waits, show = std::move(show)](OneShotSender<R> sender) mutable {
        post_to_main([&waits, show = std::move(show), sender = std::move(sender)]() mutable {
            if (!waits.ended()) show(std::move(sender));
        });
    });
}

void Dialogs::forget(GObject* dialog) {
    std::erase(open_, dialog);
}

GtkFileChooserNative* Dialogs::new_chooser(GtkFileChooserAction action, const char* accept) {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(nullptr, parent_(), action, accept, "_Annuler");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), dialog_start_folder().c_str());
    open_.push_back(G_OBJECT(chooser));
    return chooser;
}

std::expected<std::optional<std::string>, std::string> Dialogs::pick_folder(UserWaits& waits) {
    using Answer = std::expected<std::optional<std::string>, std::string>;
    return ask<Answer>(waits, std::optional<std::string>(), [this](OneShotSender<Answer> sender) {
        GtkFileChooserNative* chooser = new_chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choisir");
        connect_owned(chooser, "response",
                      G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                          const auto* held = static_cast<Response<OneShotSender<Answer>>*>(data);
                          const auto& reply = held->reply;
                          if (response != GTK_RESPONSE_ACCEPT) {
                              reply.send(std::optional<std::string>());
                          } else {
                              GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
                              auto text = path_text(file);
                              if (file != nullptr) g_object_unref(file);
                              if (text) {
                                  reply.send(std::move(text));
                              } else {
                                  reply.send(std::unexpected(std::string(kUnusableFolderText)));
                              }
                          }
                          held->dialogs->forget(G_OBJECT(dialog));
                          g_object_unref(dialog);  // the reference taken at creation
                      }),
                      new Response<OneShotSender<Answer>>{this, std::move(sender)});
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
}

std::expected<bool, std::string> Dialogs::ask_confirmation(UserWaits& waits, std::string_view title,
                                                           std::string_view message,
                                                           std::string_view confirm_label,
                                                           std::string_view cancel_label) {
    using Answer = std::expected<bool, std::string>;
    return ask<Answer>(waits, false,
                       [this, title = std::string(title), message = std::string(message),
                        confirm = std::string(confirm_label),
                        cancel = std::string(cancel_label)](OneShotSender<Answer> sender) {
                           show_question(
                               title, message, confirm, cancel, GTK_MESSAGE_INFO,
                               [sender = std::move(sender)](bool confirmed) { sender.send(confirmed); });
                       });
}

std::expected<std::optional<fs::path>, std::string> Dialogs::choose_save_path(
    UserWaits& waits, std::string_view default_name, const std::vector<FileFilter>& filters) {
    using Answer = std::expected<std::optional<fs::path>, std::string>;
    return ask<Answer>(
        waits, std::optional<fs::path>(),
        [this, name = std::string(default_name), filters](OneShotSender<Answer> sender) {
            GtkFileChooserNative* chooser = new_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, "_Enregistrer");
            gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name.c_str());
            for (const auto& filter : filters) {
                GtkFileFilter* file_filter = gtk_file_filter_new();
                gtk_file_filter_set_name(file_filter, filter.name.c_str());
                for (const auto& extension : filter.extensions) {
                    gtk_file_filter_add_pattern(file_filter, fmt::format("*.{}", extension).c_str());
                }
                gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), file_filter);  // takes it
            }
            connect_owned(chooser, "response",
                          G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                              const auto* held = static_cast<Response<OneShotSender<Answer>>*>(data);
                              const auto& reply = held->reply;
                              if (response != GTK_RESPONSE_ACCEPT) {
                                  reply.send(std::optional<fs::path>());
                              } else {
                                  GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
                                  char* path = file != nullptr ? g_file_get_path(file) : nullptr;
                                  if (file != nullptr) g_object_unref(file);
                                  if (path != nullptr) {
                                      reply.send(std::optional<fs::path>(fs::path(path)));
                                      g_free(path);
                                  } else {
                                      reply.send(std::unexpected(std::string(kNotALocalFileText)));
                                  }
                              }
                              held->dialogs->forget(G_OBJECT(dialog));
                              g_object_unref(dialog);
                          }),
                          new Response<OneShotSender<Answer>>{this, std::move(sender)});
            gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
        });
}

void Dialogs::show_message_box(const json& args, std::function<void(CommandResult)> answer) {
    auto text_of = [&](const char* key, const std::string& fallback) {
        return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>()
                                                                               : fallback;
    };
    std::string ok = "Ok";
    std::string cancel = "Annuler";
    if (args.is_object() && args.contains("buttons") && args["buttons"].is_object()) {
        const auto& custom = args["buttons"].value("OkCancelCustom", json());
        if (custom.is_array() && custom.size() == 2 && custom[0].is_string() && custom[1].is_string()) {
            ok = custom[0].get<std::string>();
            cancel = custom[1].get<std::string>();
        }
    }
    const auto kind = text_of("kind", "info");
    const GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                                : kind == "error" ? GTK_MESSAGE_ERROR
                                                  : GTK_MESSAGE_INFO;
    show_question(text_of("title", "Zorvik Fichiers"), text_of("message", ""), ok, cancel, type,
                  [answer = std::move(answer), ok, cancel](bool confirmed) {
                      answer(nlohmann::ordered_json(confirmed ? ok : cancel));
                  });
}

// A modal message box over the window with a cancel and a confirm button; `done` receives true
// only for the confirm button (Escape or the close box answer false). A box destroyed without a
// response never calls `done`.
void Dialogs::show_question(const std::string& title, const std::string& message, const std::string& confirm,
                            const std::string& cancel, GtkMessageType type, std::function<void(bool)> done) {
    GtkWidget* dialog =
        gtk_message_dialog_new(parent_(), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // A message box is announced by its kind ("Information") unless it is named: the title says
    // what is asked.
    atk_object_set_name(gtk_widget_get_accessible(dialog), title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), confirm.c_str(), GTK_RESPONSE_OK);
    using Done = std::function<void(bool)>;
    connect_owned(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                      const auto* held = static_cast<Response<Done>*>(data);
                      held->reply(response == GTK_RESPONSE_OK);
                      held->dialogs->forget(G_OBJECT(d));
                      gtk_widget_destroy(GTK_WIDGET(d));
                  }),
                  new Response<Done>{this, std::move(done)});
    open_.push_back(G_OBJECT(dialog));
    gtk_widget_show_all(dialog);
}

void Dialogs::show_failure(std::string_view title, std::string_view text, std::function<void()> closed) {
    const std::string message(text);
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                                               "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    using Closed = std::function<void()>;
    connect_owned(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                      const Closed closed = *static_cast<Closed*>(data);
                      gtk_widget_destroy(GTK_WIDGET(d));
                      closed();
                  }),
                  new Closed(std::move(closed)));
    gtk_widget_show_all(dialog);
}

void Dialogs::close_all() {
    // Each response takes its box off the list. A file chooser stays until the process ends: the
    // question GTK may be asking over it (replace a file?) runs a loop of its own, which a chooser
    // gone from under it would leave with dangling widgets.
    for (GObject* dialog : std::vector<GObject*>(open_)) {
        if (GTK_IS_DIALOG(dialog)) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    }
}

}  // namespace zorvik::app::platform
