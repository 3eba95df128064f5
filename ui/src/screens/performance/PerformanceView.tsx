import { useMemo } from "react";
import { read_perf_log } from "../../lib/client";
import { useCommits } from "../../lib/data_hooks";
import { version_numbers } from "../../lib/history_lanes";
import { format_relative_time } from "../../lib/format";
import { format_duration, format_size, op_averages, op_label, saved_percent, timings_by_version } from "../../lib/perf_format";
import { useArtistMode } from "../../lib/preferences";
import { useRepository } from "../../lib/repository";

export interface StorageStats {
  naiveBytes: number;
  actualBytes: number;
  savedBytes: number;
  perVersion: { version: number; commitId: string; message: string; fileCount: number; originalBytes: number; storedBytes: number }[];
}

const AVERAGED_OPS = ["commit", "switch", "merge", "diff"];

export function PerformanceView({ stats, loading }: { stats: StorageStats | null; loading: boolean }) {
  const { artistMode } = useArtistMode();
  const { current, refreshNonce } = useRepository();
  const path = current?.path ?? "";
  const samples = useMemo(() => (path ? read_perf_log(path) : []), [path, refreshNonce]);
  const averages = useMemo(() => op_averages(samples), [samples]);
  const timings = useMemo(() => timings_by_version(samples), [samples]);
  // The stats count versions in the order they were saved, over every line; the rest of the page
  // numbers a version by its place on its line, and so do the cards here.
  const commits = useCommits(path, refreshNonce, true);
  const numbers = useMemo(() => version_numbers(commits), [commits]);
  if (!current) return <p className="perf-empty">No repository selected.</p>;
  const word = artistMode ? "version" : "commit";

  const summary = loading ? (
    <>
      <div className="skeleton-bar anim-skeleton" />
      <div className="skeleton-bar anim-skeleton" />
    </>
  ) : stats && stats.naiveBytes > stats.actualBytes ? (
    <>
      <p className="perf-saved">
        <span className="perf-saved-size">{format_size(stats.savedBytes)}</span> saved ({saved_percent(stats.actualBytes, stats.naiveBytes)}%)
      </p>
      <p className="perf-line">
        {format_size(stats.actualBytes)} stored vs {format_size(stats.naiveBytes)} for a full copy of every {word}
      </p>
    </>
  ) : stats ? (
    <>
      <p className="perf-line">{format_size(stats.actualBytes)} stored</p>
      <p className="perf-line muted">
        Savings show up once you record a few new {word}s — versions saved before this report existed aren’t measured.
      </p>
    </>
  ) : (
    <p className="perf-line muted">No versions yet.</p>
  );

  const rows = stats ? [...stats.perVersion].reverse() : [];
  const recent = samples.slice(-5).reverse();
  return (
    <div className="perf-view">
      <section className="perf-card raised" data-tour-id="performance-stats">
        <h3 className="perf-heading">{artistMode ? "Storage saved" : "Storage saved vs full copies"}</h3>
        {summary}
        <div className="perf-grid">
          {AVERAGED_OPS.map((op) => {
            const a = averages.get(op);
            return (
              <div key={op} className="perf-average">
                <span className="perf-label">{op_label(op, artistMode)}</span>
                <span className="perf-value">{a ? format_duration(a.mean) : "—"}</span>
              </div>
            );
          })}
        </div>
        <p className="perf-caption">Average time · measured on this device</p>
      </section>
      <section className="perf-versions">
        <h3 className="perf-heading">Per version</h3>
        {loading ? (
          [0, 1, 2].map((i) => <div key={i} className="skeleton-card anim-skeleton" />)
        ) : !stats ? (
          <p className="muted">Unavailable in browser preview.</p>
        ) : rows.length === 0 ? (
          <p className="muted">No versions recorded yet.</p>
        ) : (
          rows.map((r) => {
            const t = timings.get(r.commitId);
            return (
              <div key={r.commitId} className="perf-version raised">
                <div className="perf-version-top">
                  <span>Version {numbers.get(r.commitId) ?? r.version}</span>
                  {r.originalBytes > 0 && <span className="badge">{saved_percent(r.storedBytes, r.originalBytes)}% saved</span>}
                </div>
                {r.message && (
                  <p className="perf-message" title={r.message}>
                    {r.message}
                  </p>
                )}
                <p className="perf-line">
                  {r.originalBytes > 0
                    ? `${format_size(r.storedBytes)} stored · ${format_size(r.originalBytes)} full copy`
                    : "Size not measured for this version."}
                </p>
                <div className="perf-grid">
                  <span className="perf-label">{artistMode ? "Save" : "Save time"}</span>
                  <span className="perf-value">{t?.saveMs !== undefined ? format_duration(t.saveMs) : "—"}</span>
                  <span className="perf-label">{artistMode ? "Compare" : "Compare time"}</span>
                  <span className="perf-value">{t?.compareMs !== undefined ? format_duration(t.compareMs) : "—"}</span>
                </div>
              </div>
            );
          })
        )}
      </section>
      <section className="perf-recent">
        <h3 className="perf-heading">Recent operations</h3>
        {recent.length === 0 ? (
          <p className="muted">Timings appear here after you save, switch, merge, or compare versions.</p>
        ) : (
          <ul>
            {recent.map((s, i) => (
              <li key={i} className="perf-recent-row">
                <span>{op_label(s.op, artistMode)}</span>
                <span className="perf-value">{format_duration(s.ms)}</span>
                <span className="fill" />
                <span className="muted">{format_relative_time(s.ts)}</span>
              </li>
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}
