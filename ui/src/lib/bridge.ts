// The page bridge: the one object through which the page reaches whatever hosts it. The desktop
// shell puts it on the window before the page's scripts run; the browser test host puts an
// equivalent one there; a plain browser has none, and then the page is a preview that sends
// nothing.
//
//   window.__PENTIMO__ = {
//     invoke(command, args)   -> Promise of the command's JSON answer; rejects with the error text
//                                (a plain string). `args` is one JSON object; channels inside it are
//                                written as their toJSON() text.
//     channel(onMessage)      -> { id, toJSON() }: toJSON() gives "__CHANNEL__:" + id, the form in
//                                which a command receives it; onMessage gets each parsed message.
//                                The invoke() of a command writing to it settles only after every
//                                message it sent has been delivered.
//     dialog.open({ title, defaultPath, filters: [{ name, extensions }], directory })
//     dialog.save({ title, defaultPath, filters })     -> Promise of a path, or null when cancelled
//     dialog.message(text, { title, kind })            -> Promise, settled when dismissed
//     window.minimize() / toggleMaximize() / close() / setDecorations(on) / startDragging()
//     reveal(path)            -> shows a file in the file manager
//     openUrl(url)            -> opens an http(s), mailto or tel address with the system's handler
//     app                     -> { name, version, identifier, blur }: blur false when the web view
//                                draws no backdrop blur (the desktop shell without a GPU)
//   }

export const CHANNEL_PREFIX = "__CHANNEL__:";

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: FileFilter[];
  directory?: boolean;
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: FileFilter[];
}

export interface BridgeChannel {
  readonly id: number;
  toJSON(): string;
}

export interface PentimoBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  channel(onMessage: (message: unknown) => void): BridgeChannel;
  dialog: {
    open(options: OpenDialogOptions): Promise<string | null>;
    save(options: SaveDialogOptions): Promise<string | null>;
    message(text: string, options?: { title?: string; kind?: "info" | "warning" | "error" }): Promise<void>;
  };
  window: {
    minimize(): Promise<void>;
    toggleMaximize(): Promise<void>;
    close(): Promise<void>;
    setDecorations(on: boolean): Promise<void>;
    startDragging(): Promise<void>;
  };
  reveal(path: string): Promise<void>;
  openUrl(url: string): Promise<void>;
  app?: { name: string; version: string; identifier: string; blur?: boolean };
}

declare global {
  interface Window {
    __PENTIMO__?: PentimoBridge;
  }
}

export function get_bridge(): PentimoBridge | null {
  return typeof window !== "undefined" && window.__PENTIMO__ ? window.__PENTIMO__ : null;
}

/** True when the page runs inside a host that gives it the bridge. */
export function is_desktop_shell(): boolean {
  return get_bridge() !== null;
}

/** A rejection of the bridge as the text the page shows. */
export function error_text(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === "object" && "message" in reason) return String((reason as { message: unknown }).message);
  return String(reason);
}
