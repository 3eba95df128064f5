import type { PentimoBridge } from "../lib/bridge";

export interface FakeCall {
  command: string;
  args: Record<string, unknown>;
}

type Handler = (command: string, args: Record<string, unknown>, channels: Map<number, (m: unknown) => void>) => unknown;

/**
 * Puts a bridge on the window whose commands `handler` answers (a returned promise settles the
 * call; a thrown string rejects it). For failures and timings that real commands cannot give.
 */
export function install_bridge(handler: Handler = () => null) {
  const calls: FakeCall[] = [];
  const dialogs: unknown[] = [];
  const dialogAnswers: (string | null)[] = [];
  const channels = new Map<number, (m: unknown) => void>();
  let nextChannel = 1;
  const bridge: PentimoBridge = {
    invoke: async (command, args = {}) => {
      const plain = JSON.parse(JSON.stringify(args)) as Record<string, unknown>;
      calls.push({ command, args: plain });
      return handler(command, plain, channels);
    },
    channel: (onMessage) => {
      const id = nextChannel++;
      channels.set(id, onMessage);
      return { id, toJSON: () => `__CHANNEL__:${id}` };
    },
    dialog: {
      open: async (options) => {
        dialogs.push({ kind: "open", ...options });
        return dialogAnswers.shift() ?? null;
      },
      save: async (options) => {
        dialogs.push({ kind: "save", ...options });
        return dialogAnswers.shift() ?? null;
      },
      message: async () => {},
    },
    window: {
      minimize: async () => {},
      toggleMaximize: async () => {},
      close: async () => {},
      setDecorations: async () => {},
      startDragging: async () => {},
    },
    reveal: async () => {},
    openUrl: async () => {},
  };
  window.__PENTIMO__ = bridge;
  return { bridge, calls, dialogs, dialogAnswers, channels, commands: () => calls.map((c) => c.command) };
}

/** A promise with its settle functions outside, for answers that arrive when a test says so. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
