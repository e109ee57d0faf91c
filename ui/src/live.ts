// A value that the core announces by event and that can also be read once:
// subscribe first, then take one snapshot unless an event has already come
// (an event is always at least as new as the snapshot).
export interface LiveValueHandlers<T> {
  onEvent(value: T): void;
  onSnapshot(value: T): void;
  onError(error: unknown): void;
}

export class LiveValue<T> {
  private gone = false;
  private eventArrived = false;
  private unsubscribe: (() => void) | null = null;

  constructor(
    subscribe: (callback: (value: T) => void) => Promise<() => void>,
    snapshot: () => Promise<T>,
    private readonly handlers: LiveValueHandlers<T>,
  ) {
    subscribe((value) => {
      if (this.gone) return;
      this.eventArrived = true;
      this.handlers.onEvent(value);
    }).then(
      (unsubscribe) => {
        if (this.gone) {
          unsubscribe();
          return;
        }
        this.unsubscribe = unsubscribe;
        snapshot().then(
          (value) => {
            if (!this.gone && !this.eventArrived) this.handlers.onSnapshot(value);
          },
          (error) => {
            if (!this.gone) this.handlers.onError(error);
          },
        );
      },
      (error) => {
        if (!this.gone) this.handlers.onError(error);
      },
    );
  }

  dispose(): void {
    this.gone = true;
    this.unsubscribe?.();
    this.unsubscribe = null;
  }
}
