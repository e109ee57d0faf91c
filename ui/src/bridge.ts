/*
 * Bridge between the page and the desktop shell (WebKitGTK).
 *
 * Contract with the shell (app/platform/):
 *
 * Commands
 *   The shell registers ONE script message handler with reply, named "zorvik"
 *   (webkit_user_content_manager_register_script_message_handler_with_reply).
 *   The page sends every command as
 *       window.webkit.messageHandlers.zorvik.postMessage({ command, args })
 *   where `command` is the command name (a string, e.g. "get_app_status", or the
 *   shell-facility name "plugin:dialog|message") and `args` is always a plain JSON
 *   object of named arguments ({} for a command without parameters).
 *   postMessage returns a promise:
 *     - success: the shell replies with webkit_script_message_reply_return_value and
 *       the command's JSON result as a JavaScript value (null when the command has
 *       none; a string result arrives as a JS string, not as JSON text);
 *     - failure: the shell replies with webkit_script_message_reply_return_error_message
 *       and the error text (the French sentence, unchanged); the promise rejects with
 *       it. The page accepts a rejection value that is a string, an Error or an
 *       object with a `message` member and shows its text unchanged.
 *
 *   "plugin:dialog|message" args: { message, title, kind, buttons: { OkCancelCustom:
 *   [okLabel, cancelLabel] } }; the reply is the label of the pressed button (string).
 *   It is the only shell facility the page calls.
 *
 * Events
 *   The shell delivers every event to the page by evaluating, with
 *   webkit_web_view_evaluate_javascript, the script
 *       window.__zorvikEmit && window.__zorvikEmit("<event name>", <payload as JSON>)
 *   Event names: "sync-status" (SyncStatus), "update-status" (UpdateStatus) and
 *   "app://status-changed" (null). The page keeps its subscriptions itself; the shell
 *   sends every event to the window and needs no listen request.
 */

export type EventCallback = (payload: unknown) => void;

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
    __zorvikEmit?: (event: string, payload: unknown) => void;
  }
}

const HANDLER_NAME = 'zorvik';

/** The text of a rejected command, as the views show it. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error !== null && typeof error === 'object' && 'message' in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === 'string') return message;
  }
  return String(error);
}

export function invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const handler = window.webkit?.messageHandlers?.[HANDLER_NAME];
  if (!handler) {
    return Promise.reject(`pont de commandes indisponible : ${command}`);
  }
  try {
    return Promise.resolve(handler.postMessage({ command, args }));
  } catch (error) {
    return Promise.reject(errorText(error));
  }
}

const listeners = new Map<string, Set<EventCallback>>();

/**
 * Registers a callback for one event. Resolves, once registered, with the function
 * that removes it. Resolution is asynchronous like the shell's listen confirmation,
 * so views must handle a registration that completes after they are gone.
 */
export function listen(event: string, callback: EventCallback): Promise<() => void> {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  // A wrapper so that the same callback registered twice gives two subscriptions.
  const entry: EventCallback = (payload) => callback(payload);
  set.add(entry);
  const unlisten = () => {
    listeners.get(event)?.delete(entry);
  };
  return Promise.resolve(unlisten);
}

function emit(event: string, payload: unknown): void {
  const set = listeners.get(event);
  if (!set) return;
  for (const callback of [...set]) {
    try {
      callback(payload);
    } catch (error) {
      console.error(`événement ${event}:`, error);
    }
  }
}

window.__zorvikEmit = emit;
