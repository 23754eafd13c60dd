import { describe, expect, it, vi } from 'vitest';
import { EventQueue, applyAction, emptyDraft, keyAction, observationForm } from './review.js';

describe('keys', () => {
  it.each([
    ['b', { kind: 'type', type: 'blank' }],
    ['H', { kind: 'type', type: 'human' }],
    ['v', { kind: 'type', type: 'vehicle' }],
    ['3', { kind: 'digit', digit: 3 }],
    ['Enter', { kind: 'save' }],
    ['ArrowRight', { kind: 'next' }],
    ['ArrowLeft', { kind: 'prev' }],
    ['x', null],
    ['F5', null],
  ])('%s', (key, want) => {
    expect(keyAction(key)).toEqual(want);
  });

  it('builds counts from digits and clears the species on a type', () => {
    let d = { ...emptyDraft(), species: 'Sus scrofa' };
    for (const k of ['0', '1', '2']) d = applyAction(d, keyAction(k));
    expect(d.count).toBe('12');
    expect(d.species).toBe('Sus scrofa');
    d = applyAction(d, keyAction('h'));
    expect(d).toEqual({ type: 'human', species: '', count: '12' });
    d = applyAction(d, keyAction('b'));
    expect(d).toEqual({ type: 'blank', species: '', count: '' });
    expect(applyAction(d, null)).toBe(d);
  });
});

describe('observationForm', () => {
  it.each([
    [{ type: 'animal', species: '', count: '2' }, { error: '请选择物种' }],
    [{ type: 'animal', species: 'Sus scrofa', count: '2' }, { form: { event: 7, type: 'animal', species: 'Sus scrofa', count: '2' } }],
    [{ type: 'animal', species: 'Sus scrofa', count: '' }, { form: { event: 7, type: 'animal', species: 'Sus scrofa' } }],
    [{ type: 'blank', species: '', count: '3' }, { form: { event: 7, type: 'blank' } }],
    [{ type: 'human', species: '', count: '1' }, { form: { event: 7, type: 'human', count: '1' } }],
  ])('%j', (draft, want) => {
    expect(observationForm(7, draft)).toEqual(want);
  });
});

// A server of untagged events: tagging removes an event from what page 1 returns.
function fakeServer(n, pageSize) {
  const untagged = Array.from({ length: n }, (_, i) => ({ event: i + 1 }));
  const fetchPage = vi.fn(async (page) => ({
    total: untagged.length,
    events: n,
    list: untagged.slice((page - 1) * pageSize, page * pageSize),
  }));
  return { untagged, fetchPage, tag: (id) => untagged.splice(untagged.findIndex((e) => e.event === id), 1) };
}

describe('EventQueue', () => {
  it('walks every event once, oldest first, fetching ahead', async () => {
    const s = fakeServer(7, 4);
    const q = new EventQueue(s.fetchPage, 4);
    await q.start();
    expect(q.current()).toEqual({ event: 1 });
    expect(q.tagged).toBe(0);
    expect(q.all).toBe(7);
    const seen = [];
    while (q.current()) {
      const id = q.current().event;
      seen.push(id);
      s.tag(id);
      const before = q.index;
      await q.saved();
      if (q.index === before) break; // the last one
    }
    expect(seen).toEqual([1, 2, 3, 4, 5, 6, 7]);
    expect(q.tagged).toBe(7);
    // The next page was asked for before the current one ran out.
    expect(s.fetchPage.mock.calls.length).toBeGreaterThanOrEqual(2);
  });

  it('moves back and forth without leaving the list', async () => {
    const s = fakeServer(3, 10);
    const q = new EventQueue(s.fetchPage, 10);
    await q.start();
    await q.move(-1);
    expect(q.current().event).toBe(1);
    await q.move(1);
    await q.move(1);
    await q.move(1);
    expect(q.current().event).toBe(3);
  });
});
