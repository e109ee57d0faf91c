import type { SyncContext } from './types';

/** Identity of a space across list reloads; the personal space has no slug. */
export function contextKey(ctx: SyncContext): string {
  return ctx.slug === null ? 'personal' : `t:${ctx.slug}`;
}
