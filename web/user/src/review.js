// The review queue's logic, apart from the page: what a key does, the observation a draft
// becomes, and the queue of untagged events that keeps the next ones fetched ahead.

// The action of a key press in the queue (null: not ours). Digits set the count; B, H and V
// tag the whole event as blank, human or vehicle; Enter saves and moves on; arrows move.
export function keyAction(key) {
  if (/^[0-9]$/.test(key)) return { kind: 'digit', digit: Number(key) };
  switch (key) {
    case 'b':
    case 'B':
      return { kind: 'type', type: 'blank' };
    case 'h':
    case 'H':
      return { kind: 'type', type: 'human' };
    case 'v':
    case 'V':
      return { kind: 'type', type: 'vehicle' };
    case 'Enter':
      return { kind: 'save' };
    case 'ArrowRight':
    case 'ArrowDown':
      return { kind: 'next' };
    case 'ArrowLeft':
    case 'ArrowUp':
      return { kind: 'prev' };
    default:
      return null;
  }
}

// A fresh draft: an animal with no species yet.
export function emptyDraft() {
  return { type: 'animal', species: '', count: '' };
}

// The draft after an action: digits append to the count (at most 4 digits, no leading 0),
// a type replaces the species.
export function applyAction(draft, action) {
  if (!action) return draft;
  if (action.kind === 'digit') {
    const count = (draft.count === '0' ? '' : draft.count) + String(action.digit);
    return { ...draft, count: count.replace(/^0+/, '').slice(0, 4) };
  }
  if (action.kind === 'type') return { ...draft, type: action.type, species: '', count: action.type === 'blank' ? '' : draft.count };
  return draft;
}

// The POST form of a draft for event `event`, or an error text when it cannot be saved.
export function observationForm(event, draft) {
  if (draft.type === 'animal' && !draft.species) return { error: '请选择物种' };
  const form = { event, type: draft.type };
  if (draft.type === 'animal') form.species = draft.species;
  if (draft.count && draft.type !== 'blank') form.count = draft.count;
  return { form };
}

// Untagged events of a filter, oldest first, fetched a page at a time: the page after the
// current one is asked for while the user still works on this one, so the next event shows at
// once. fetchPage(page) resolves to the untagged reply's data ({total, events, list}).
export class EventQueue {
  constructor(fetchPage, pageSize = 20) {
    this.fetchPage = fetchPage;
    this.pageSize = pageSize;
    this.events = [];
    this.index = 0;
    this.total = 0; // untagged at the last fetch
    this.all = 0; // events of the filter
    this.tagged = 0;
    this.pending = null;
    this.nextPage = 1;
    this.done = false;
  }

  current() {
    return this.events[this.index] || null;
  }

  async start() {
    this.events = [];
    this.index = 0;
    this.nextPage = 1;
    this.done = false;
    this.pending = null;
    // The progress comes from the server at the start and is counted here afterwards (a
    // prefetched page may be older than the last save).
    const data = await this.more();
    this.total = data.total;
    this.all = data.events;
    this.tagged = data.events - data.total;
    this.prefetch();
  }

  // Fetches the next page now (or waits for the one already asked for).
  async more() {
    if (this.done) return { total: 0, events: this.all, list: [] };
    const p = this.pending || this.fetchPage(this.nextPage);
    this.pending = null;
    // Tagging removes events from the untagged list, so the next page is counted from the
    // events still untagged: page 1 again once the current page is used up.
    const data = await p;
    const known = new Set(this.events.map((e) => e.event));
    const fresh = data.list.filter((e) => !known.has(e.event));
    this.events.push(...fresh);
    if (fresh.length === 0) this.done = true;
    return data;
  }

  prefetch() {
    if (!this.done && !this.pending && this.events.length - this.index <= Math.ceil(this.pageSize / 2)) {
      this.pending = this.fetchPage(1);
    }
  }

  // After the current event was saved: counts it and moves on; fetches when the list runs low.
  async saved() {
    this.tagged += 1;
    this.total = Math.max(0, this.total - 1);
    await this.move(1);
  }

  async move(step) {
    const to = this.index + step;
    if (to < 0) return;
    if (to >= this.events.length) await this.more();
    if (to < this.events.length) this.index = to;
    this.prefetch();
  }
}
