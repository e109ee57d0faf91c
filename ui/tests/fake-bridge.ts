// A stand-in for the shell: answers commands from per-command handlers and delivers
// events through the same global function the shell calls.
import '../src/bridge';

type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

export class FakeShell {
  calls: Call[] = [];
  private handlers = new Map<string, Handler>();

  constructor() {
    window.webkit = {
      messageHandlers: {
        zorvik: {
          postMessage: (message: unknown) => {
            const { command, args } = message as Call;
            this.calls.push({ command, args });
            const handler = this.handlers.get(command);
            if (!handler) return Promise.reject(`Command ${command} not found`);
            try {
              return Promise.resolve(handler(args));
            } catch (error) {
              return Promise.reject(error);
            }
          },
        },
      },
    };
  }

  /** Answers `command` with a value, a promise, or the result of a function of the arguments. */
  on(command: string, answer: unknown): this {
    this.handlers.set(command, typeof answer === 'function' ? (answer as Handler) : () => answer);
    return this;
  }

  fail(command: string, text: string): this {
    this.handlers.set(command, () => Promise.reject(text));
    return this;
  }

  emit(event: string, payload: unknown = null): void {
    window.__zorvikEmit?.(event, payload);
  }

  callsOf(command: string): Call[] {
    return this.calls.filter((c) => c.command === command);
  }
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets every pending answer and its continuations run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
}

export function texts(root: ParentNode, selector: string): string[] {
  return [...root.querySelectorAll(selector)].map((el) => el.textContent ?? '');
}

export function button(root: ParentNode, label: string): HTMLButtonElement {
  const found = [...root.querySelectorAll('button')].find((b) => b.textContent === label);
  if (!found) throw new Error(`no button "${label}" in ${(root as Element).innerHTML ?? ''}`);
  return found;
}
