import { afterEach, describe, expect, it } from "vitest";
import { deferred, install_bridge } from "../test/fake_bridge";
import { card_picture, DroppedRequest, parse_picture, request_card_diff, RequestQueue } from "./card_pictures";
import { clear_diff_caches, commitDiffCache, join_key, type FileDiff } from "./client";

const fragment = (href: string, w = 640, h = 480) =>
  `<image href="${href}" x="0" y="0" width="${w}" height="${h}" preserveAspectRatio="xMidYMid meet"/>`;
const URL_A = "ptmimg://localhost/2f746d702f61/c0ffee-composite-after.png";

/** An art record in the form `commit_diff` answers. */
const RECORDS: FileDiff[] = JSON.parse(
  JSON.stringify([
    { kind: "text", path: "notes.txt", status: "M", lines: [] },
    {
      kind: "art",
      path: "story.kra",
      status: "M",
      width: 640,
      height: 480,
      colorModel: "RGBA",
      layers: [
        { id: "u1", topLevelId: "u1", name: "Sky", opacity: 100, blendMode: "normal", blendOp: "normal", change: "modified", changes: ["pixels"], visible: true, layerType: "paintlayer", before: fragment(URL_A), after: fragment(URL_A) },
      ],
      regions: [{ x: 0.0, y: 0.25, w: 0.5, h: 0.5 }],
      beforeImage: fragment("ptmimg://localhost/2f746d702f61/c0ffee-composite-before.png"),
      afterImage: fragment(URL_A),
    },
  ]),
);

const settle = () => new Promise((done) => setTimeout(done, 0));

afterEach(() => {
  clear_diff_caches();
  delete window.__PENTIMO__;
});

describe("card picture fragments", () => {
  it.each([
    { name: "a picture served by the image scheme", text: fragment(URL_A, 640, 480), expected: { href: URL_A, width: 640, height: 480 } },
    { name: "an inline PNG", text: fragment("data:image/png;base64,iVBORw0KGgo=", 8, 4), expected: { href: "data:image/png;base64,iVBORw0KGgo=", width: 8, height: 4 } },
    { name: "a quote breaking out of the address", text: fragment('ptmimg://localhost/a.png" onload="alert(1)'), expected: null },
    { name: "markup after the element", text: fragment(URL_A) + "<script>alert(1)</script>", expected: null },
    { name: "an address of another scheme", text: fragment("javascript:alert(1)"), expected: null },
    { name: "a web address", text: fragment("https://example.com/x.png"), expected: null },
    { name: "a zero size", text: fragment(URL_A, 0, 480), expected: null },
    { name: "no text at all", text: undefined, expected: null },
  ])("$name", ({ text, expected }) => {
    expect(parse_picture(text)).toEqual(expected);
  });

  it("takes the later picture of the first artwork of a version's records", () => {
    expect(card_picture(RECORDS)).toEqual({ href: URL_A, width: 640, height: 480 });
    expect(card_picture([{ kind: "text", path: "a.txt", status: "A", lines: [] }])).toBeNull();
    expect(card_picture(null)).toBeNull();
  });
});

describe("card requests", () => {
  it("never runs more than the limit at once and starts the rest in order", async () => {
    const queue = new RequestQueue(2);
    const answers = [deferred<number>(), deferred<number>(), deferred<number>(), deferred<number>()];
    const started: number[] = [];
    const results = answers.map((a, i) =>
      queue.run(() => {
        started.push(i);
        return a.promise;
      }),
    );
    expect(started).toEqual([0, 1]);
    expect(queue.queued).toBe(2);
    answers[1].reject("broken");
    await expect(results[1]).rejects.toBe("broken");
    await settle();
    expect(started).toEqual([0, 1, 2]);
    answers[0].resolve(0);
    await results[0];
    await settle();
    expect(started).toEqual([0, 1, 2, 3]);
    answers[2].resolve(2);
    answers[3].resolve(3);
    expect(await Promise.all([results[2], results[3]])).toEqual([2, 3]);
    expect(queue.active).toBe(0);
  });

  it("leaves room at the work permits: with many cards, at most two diffs are out when the artist saves", async () => {
    const pending: ReturnType<typeof deferred<unknown>>[] = [];
    const fake = install_bridge(() => {
      const d = deferred<unknown>();
      pending.push(d);
      return d.promise;
    });
    const cards = Array.from({ length: 12 }, (_, i) => request_card_diff("/art/story.kra", `v${i}`));
    await Promise.resolve();
    expect(fake.commands()).toEqual(["commit_diff", "commit_diff"]);
    pending[0].resolve(RECORDS);
    await cards[0];
    await settle();
    expect(fake.commands().length).toBe(3);
    expect(card_picture(commitDiffCache.get(join_key("/art/story.kra", "v0")) ?? null)?.href).toBe(URL_A);
    // The rest drain two at a time.
    for (let i = 1; i < cards.length; i++) {
      expect(pending.length - i).toBeLessThanOrEqual(2);
      pending[i].reject("gone");
      await expect(cards[i]).rejects.toBe("gone");
      await settle();
    }
    expect(fake.commands().length).toBe(12);
  });

  it("skips the requests of cards that left the view before their turn", async () => {
    const pending: ReturnType<typeof deferred<unknown>>[] = [];
    const fake = install_bridge(() => {
      const d = deferred<unknown>();
      pending.push(d);
      return d.promise;
    });
    const leave = Array.from({ length: 5 }, () => new AbortController());
    const outcome = (p: Promise<unknown>) => p.then(() => "fetched", (e: unknown) => (e instanceof DroppedRequest ? "skipped" : e));
    const cards = leave.map((c, i) => outcome(request_card_diff("/art/story.kra", `v${i}`, c.signal)));
    // v3 is wanted by a second card that stays.
    const stays = request_card_diff("/art/story.kra", "v3", new AbortController().signal);
    for (const i of [0, 2, 3, 4]) leave[i].abort();
    pending[0].resolve(RECORDS);
    pending[1].resolve(RECORDS);
    await settle();
    expect(fake.calls.map((c) => c.args.commitId)).toEqual(["v0", "v1", "v3"]);
    pending[2].resolve(RECORDS);
    expect(await stays).toEqual(RECORDS);
    expect(await Promise.all(cards)).toEqual(["fetched", "fetched", "skipped", "fetched", "skipped"]);
    // Asked again once back in view.
    const back = request_card_diff("/art/story.kra", "v4");
    await settle();
    pending[3].resolve(RECORDS);
    expect(await back).toEqual(RECORDS);
  });

  it("shares one request per version and fills the shared cache; a failure is asked again next time", async () => {
    let fail = true;
    const fake = install_bridge(() => {
      if (fail) throw "not tracked yet: /art/story.kra";
      return RECORDS;
    });
    const first = request_card_diff("/art/story.kra", "v1");
    const again = request_card_diff("/art/story.kra", "v1");
    await expect(first).rejects.toBe("not tracked yet: /art/story.kra");
    await expect(again).rejects.toBe("not tracked yet: /art/story.kra");
    expect(fake.commands()).toEqual(["commit_diff"]);
    fail = false;
    const entries = await request_card_diff("/art/story.kra", "v1");
    expect(card_picture(entries)?.href).toBe(URL_A);
    await request_card_diff("/art/story.kra", "v1");
    expect(fake.commands()).toEqual(["commit_diff", "commit_diff"]);
    expect(fake.calls[1].args).toEqual({ path: "/art/story.kra", commitId: "v1" });
  });
});
