// The pictures on the version map's cards. Each card's changes come from `commit_diff`, a heavy
// command; a map of many cards would otherwise queue them all at the core's two work permits ahead
// of the artist's own save. So at most two card requests are out at once: a save started meanwhile
// waits behind those two only.

import { useEffect, useState } from "react";
import { error_text, is_desktop_shell } from "./bridge";
import { commitDiffCache, commitDiffRequests, invoke, join_key, type FileDiff } from "./client";

export const CARD_REQUEST_LIMIT = 2;

/** Runs jobs in the order given, never more than `limit` at a time. */
export class RequestQueue {
  private running = 0;
  private readonly waiting: (() => void)[] = [];

  constructor(private readonly limit: number) {}

  get active(): number {
    return this.running;
  }

  get queued(): number {
    return this.waiting.length;
  }

  run<T>(job: () => Promise<T>): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const start = () => {
        this.running++;
        let call: Promise<T>;
        try {
          call = job();
        } catch (reason) {
          call = Promise.reject(reason);
        }
        call.then(resolve, reject).finally(() => {
          this.running--;
          this.waiting.shift()?.();
        });
      };
      if (this.running < this.limit) start();
      else this.waiting.push(start);
    });
  }
}

export const cardQueue = new RequestQueue(CARD_REQUEST_LIMIT);

/** The answer a card gets when every card that asked for it left the view before its turn came. */
export class DroppedRequest extends Error {
  constructor() {
    super("no card waits for this picture any more");
  }
}

interface WaitingCard {
  promise: Promise<FileDiff[]>;
  /** Callers still waiting; a request nobody waits for any more is skipped when its turn comes. */
  wanted: number;
}

// Card requests still in the queue. Panning over a long history passes hundreds of cards; only
// those still on screen when their turn comes are fetched.
const waitingCards = new Map<string, WaitingCard>();

/**
 * A card's change records: from the shared cache, joined to a request already out, or queued.
 * Aborting `signal` withdraws this caller's interest while the request still waits its turn.
 */
export function request_card_diff(path: string, commitId: string, signal?: AbortSignal): Promise<FileDiff[]> {
  const key = join_key(path, commitId);
  const cached = commitDiffCache.get(key);
  if (cached) return Promise.resolve(cached);
  const running = commitDiffRequests.get(key);
  if (running) return running;
  const waiting = waitingCards.get(key);
  const entry = waiting ?? { wanted: 0, promise: Promise.resolve([]) };
  entry.wanted++;
  signal?.addEventListener("abort", () => entry.wanted--, { once: true });
  if (!waiting) {
    waitingCards.set(key, entry);
    entry.promise = cardQueue.run(() => {
      waitingCards.delete(key);
      if (entry.wanted === 0) return Promise.reject(new DroppedRequest());
      // The opened version may have asked meanwhile; its answer serves the card too.
      const hit = commitDiffCache.get(key);
      if (hit) return Promise.resolve(hit);
      const shared = commitDiffRequests.get(key);
      if (shared) return shared;
      const call = invoke<FileDiff[]>("commit_diff", { path, commitId }).then((list) => {
        commitDiffCache.set(key, list);
        return list;
      });
      commitDiffRequests.set(key, call);
      const done = () => {
        if (commitDiffRequests.get(key) === call) commitDiffRequests.delete(key);
      };
      call.then(done, done);
      return call;
    });
  }
  return entry.promise;
}

export interface CardDiff {
  entries: FileDiff[] | null;
  loading: boolean;
  error: string | null;
}

export function useCardDiff(path: string, commitId: string, enabled = true): CardDiff {
  const key = join_key(path, commitId);
  const active = enabled && is_desktop_shell();
  const [state, setState] = useState<{ key: string; diff: CardDiff }>(() => ({ key, diff: initial(key, active) }));
  let diff = state.diff;
  if (state.key !== key) {
    diff = initial(key, active);
    setState({ key, diff });
  }
  useEffect(() => {
    if (!active || commitDiffCache.has(key)) return;
    let live = true;
    const leave = new AbortController();
    setState({ key, diff: { entries: null, loading: true, error: null } });
    request_card_diff(path, commitId, leave.signal).then(
      (entries) => live && setState({ key, diff: { entries, loading: false, error: null } }),
      (reason: unknown) => live && setState({ key, diff: { entries: null, loading: false, error: error_text(reason) } }),
    );
    return () => {
      live = false;
      leave.abort();
    };
  }, [key, active]);
  return diff;
}

function initial(key: string, active: boolean): CardDiff {
  const cached = commitDiffCache.peek(key);
  if (cached) return { entries: cached, loading: false, error: null };
  return { entries: null, loading: active, error: null };
}

// ---- picture fragments -----------------------------------------------------------------------

export interface Picture {
  href: string;
  width: number;
  height: number;
}

const FRAGMENT =
  /^<image href="([^"<>]*)" x="0" y="0" width="(\d{1,6})" height="(\d{1,6})" preserveAspectRatio="xMidYMid meet"\/>$/;
const PICTURE_URL = /^ptmimg:\/\/localhost\/[A-Za-z0-9._~%\/-]+\.png$/;
const PNG_DATA = /^data:image\/png;base64,[A-Za-z0-9+/]+=*$/;

/**
 * Reads one image fragment of a change record. The fragment is never inserted as markup: only a
 * picture address of the two forms the core writes and the two sizes are taken from it.
 */
export function parse_picture(fragment: unknown): Picture | null {
  if (typeof fragment !== "string") return null;
  const match = FRAGMENT.exec(fragment);
  if (!match) return null;
  const [, href, w, h] = match;
  if (!PICTURE_URL.test(href) && !PNG_DATA.test(href)) return null;
  const width = Number(w);
  const height = Number(h);
  if (width === 0 || height === 0) return null;
  return { href, width, height };
}

export interface ArtRecord extends FileDiff {
  kind: "art";
  layers?: Array<{ id: string; name: string; change: string; layerType?: string; [key: string]: unknown }>;
  afterImage?: string;
}

export function first_art(entries: FileDiff[] | null): ArtRecord | null {
  return (entries?.find((e) => e.kind === "art") as ArtRecord | undefined) ?? null;
}

/** The version's whole picture: the later image of its first artwork. */
export function card_picture(entries: FileDiff[] | null): Picture | null {
  return parse_picture(first_art(entries)?.afterImage);
}
