import { beforeEach, describe, expect, it } from 'vitest';
import { backend, confirmDialog } from '../src/backend';
import { errorText } from '../src/bridge';
import { LiveValue } from '../src/live';
import { FakeShell, deferred, settle } from './fake-bridge';

let shell: FakeShell;
beforeEach(() => {
  shell = new FakeShell();
});

describe('backend', () => {
  it('sends a command without parameters with an empty argument object', async () => {
    shell.on('get_paused', true);
    await expect(backend.getPaused()).resolves.toBe(true);
    expect(shell.calls).toEqual([{ command: 'get_paused', args: {} }]);
  });

  it('sends the personal space as a null slug', async () => {
    shell.on('resync_context', null);
    await backend.resyncContext(null);
    expect(shell.calls[0]).toEqual({ command: 'resync_context', args: { slug: null } });
  });

  it('sends only slug and enabled of each space', async () => {
    shell.on('save_sync_contexts', null);
    await backend.saveSyncContexts([
      { slug: null, name: 'Personnel', enabled: true, root_path: '/home/a/Zorvik' },
      { slug: 'acme', name: 'Acme', enabled: false, root_path: '/home/a/Acme' },
    ]);
    expect(shell.calls[0].args).toEqual({
      contexts: [
        { slug: null, enabled: true },
        { slug: 'acme', enabled: false },
      ],
    });
    expect(Object.keys((shell.calls[0].args.contexts as object[])[0])).toEqual(['slug', 'enabled']);
  });

  it('rejects with the French sentence unchanged', async () => {
    shell.fail('sync_now', 'compte non initialisé');
    const error = await backend.syncNow().catch((e: unknown) => e);
    expect(errorText(error)).toBe('compte non initialisé');
  });

  it.each([
    ['texte', 'texte'],
    [new Error('erreur'), 'erreur'],
    [{ message: 'objet' }, 'objet'],
    [42, '42'],
  ])('shows the rejection %j by its text', (error, text) => {
    expect(errorText(error)).toBe(text);
  });

  it('fails when the shell has no message handler', async () => {
    window.webkit = undefined;
    await expect(backend.getPaused()).rejects.toContain('get_paused');
  });
});

describe('confirmDialog', () => {
  it.each([
    ['Resynchroniser', true],
    ['Annuler', false],
    [null, false],
  ])('pressing %j confirms: %s', async (answer, confirmed) => {
    shell.on('plugin:dialog|message', answer);
    const result = await confirmDialog('Question ?', {
      title: 'Titre',
      kind: 'warning',
      okLabel: 'Resynchroniser',
      cancelLabel: 'Annuler',
    });
    expect(result).toBe(confirmed);
    expect(shell.calls[0]).toEqual({
      command: 'plugin:dialog|message',
      args: {
        message: 'Question ?',
        title: 'Titre',
        kind: 'warning',
        buttons: { OkCancelCustom: ['Resynchroniser', 'Annuler'] },
      },
    });
  });
});

describe('events', () => {
  it('delivers payloads until unsubscribed', async () => {
    const seen: unknown[] = [];
    const unsubscribe = await backend.onSyncStatus((status) => seen.push(status.state));
    shell.emit('sync-status', { state: 'idle' });
    shell.emit('update-status', { phase: 'current' });
    unsubscribe();
    shell.emit('sync-status', { state: 'syncing' });
    expect(seen).toEqual(['idle']);
  });

  it('calls the status-changed callback without an argument', async () => {
    const args: unknown[][] = [];
    await backend.onStatusChanged((...a: unknown[]) => args.push(a));
    shell.emit('app://status-changed', null);
    expect(args).toEqual([[]]);
  });
});

describe('LiveValue', () => {
  function track(snapshot: () => Promise<string>) {
    const values: string[] = [];
    const errors: unknown[] = [];
    const live = new LiveValue<string>(
      (cb) => backend.onUpdateStatus((s) => cb(s.phase)),
      snapshot,
      {
        onEvent: (v) => values.push(`event:${v}`),
        onSnapshot: (v) => values.push(`snapshot:${v}`),
        onError: (e) => errors.push(e),
      },
    );
    return { live, values, errors };
  }

  it('takes the snapshot when no event came first', async () => {
    const { values } = track(() => Promise.resolve('current'));
    await settle();
    expect(values).toEqual(['snapshot:current']);
  });

  it('drops a snapshot older than an event', async () => {
    const answer = deferred<string>();
    const { values } = track(() => answer.promise);
    await settle();
    shell.emit('update-status', { phase: 'checking' });
    answer.resolve('unchecked');
    await settle();
    expect(values).toEqual(['event:checking']);
  });

  it('ignores everything once disposed', async () => {
    const answer = deferred<string>();
    const { live, values, errors } = track(() => answer.promise);
    await settle();
    live.dispose();
    shell.emit('update-status', { phase: 'checking' });
    answer.reject('boom');
    await settle();
    expect(values).toEqual([]);
    expect(errors).toEqual([]);
  });

  it('reports a failed snapshot', async () => {
    const { errors } = track(() => Promise.reject('poisoned lock: another task failed inside'));
    await settle();
    expect(errors).toEqual(['poisoned lock: another task failed inside']);
  });
});
