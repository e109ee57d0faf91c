export const STATUS_LABELS: Readonly<Record<string, string>> = {
  idle: 'À jour',
  syncing: 'Synchronisation…',
  paused: 'En pause',
  error: 'Erreur de synchronisation',
  signed_out: 'Déconnecté',
};

export const ACTIVITY_LABELS: Readonly<Record<string, string>> = {
  download: 'Téléchargé',
  upload: 'Téléversé',
  move: 'Déplacé',
  delete: 'Supprimé',
  trash: 'Mis à la corbeille',
  mkdir: 'Dossier créé',
  conflict: 'Conflit résolu (deux copies)',
  blocked: 'Non synchronisé',
  error: 'Erreur',
};

export function statusLabel(state: string): string {
  return Object.hasOwn(STATUS_LABELS, state) ? STATUS_LABELS[state] : 'État inconnu';
}

export function activityLabel(action: string): string {
  return Object.hasOwn(ACTIVITY_LABELS, action) ? ACTIVITY_LABELS[action] : 'Autre action';
}

let timestampFormatter: Intl.DateTimeFormat | undefined;

/** Activity times: ISO text as is, the store's "YYYY-MM-DD HH:MM:SS" read as UTC. */
export function formatTimestamp(text: string): string {
  const iso = text.includes('T') ? text : `${text.replace(' ', 'T')}Z`;
  const time = Date.parse(iso);
  if (Number.isNaN(time)) return text;
  timestampFormatter ??= new Intl.DateTimeFormat('fr-CA', { dateStyle: 'short', timeStyle: 'short' });
  return timestampFormatter.format(new Date(time));
}

export function formatAgo(text: string, now: number): string | null {
  const time = Date.parse(text);
  if (Number.isNaN(time)) return null;
  const minutes = Math.max(0, Math.floor((now - time) / 60_000));
  if (minutes < 1) return "à l'instant";
  if (minutes < 60) return `il y a ${minutes} min`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `il y a ${hours} h`;
  return `il y a ${Math.floor(hours / 24)} j`;
}

const SIZE_UNITS = ['o', 'Ko', 'Mo', 'Go', 'To'] as const;

export function formatSize(bytes: number): string {
  if (!(bytes > 0)) return '0 o';
  let index = 0;
  while (index + 1 < SIZE_UNITS.length && 1024 ** (index + 1) <= bytes) index += 1;
  const value = bytes / 1024 ** index;
  if (index === 0) return `${Math.floor(value + 0.5)} o`;
  // Half up on the first decimal; the unit is never changed by the rounding.
  const rounded = Math.floor(value * 10 + 0.5) / 10;
  return `${rounded.toFixed(1)} ${SIZE_UNITS[index]}`;
}
