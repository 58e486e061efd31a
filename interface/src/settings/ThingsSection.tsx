import { useEffect, useRef, useState } from "react";
import { inPhoneShell, inShell, listen } from "../platform";
import { nowIso, today } from "../store/model";
import type { ImportReport } from "../store/snapshot";
import { importThingsPayload, readThings, scanThings } from "../imports/thingsImport";
import { mapThingsLibrary } from "../imports/thingsMapping";
import type { ThingsCounts, ThingsPhase, ThingsProgress } from "../imports/thingsMapping";
import {
  canImport,
  CONFIRM_ROWS,
  NOTHING_FOUND,
  NOTHING_MAPPED,
  openCount,
  progressLine,
  progressPercent,
  readingHint,
  SCAN_ROWS,
  THINGS_ELSEWHERE,
  THINGS_STEPS,
  THINGS_TEXT,
  THINGS_TITLE,
  thingsOffered,
  thingsReport,
} from "../imports/thingsTexts";
import "./ThingsSection.css";

type Phase = "idle" | "scanning" | "confirm" | "importing" | "report" | "error";

const STEP_OF: Partial<Record<Phase, number>> = { scanning: 0, confirm: 1, importing: 2, report: 3 };
const PROGRESS_EVENT = "things-import-progress";

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

function offeredHere(): boolean {
  return thingsOffered({
    inShell: inShell(),
    inPhoneShell: inPhoneShell(),
    platform: typeof navigator === "undefined" ? "" : navigator.platform,
    userAgent: typeof navigator === "undefined" ? "" : navigator.userAgent,
  });
}

function isProgress(value: unknown): value is ThingsProgress {
  const p = value as ThingsProgress | null;
  return typeof p === "object" && p !== null && typeof p.phase === "string" && typeof p.done === "number" && typeof p.total === "number";
}

function Spinner() {
  return <span className="data-spinner" aria-hidden="true" />;
}

/** The settings section that copies a Things 3 library into the planner. */
export function ThingsSection() {
  const offered = offeredHere();
  const [phase, setPhase] = useState<Phase>("idle");
  const [includeCompleted, setIncludeCompleted] = useState(false);
  const [counts, setCounts] = useState<ThingsCounts | null>(null);
  const [phaseCounts, setPhaseCounts] = useState<Partial<Record<ThingsPhase, number>>>({});
  const [counting, setCounting] = useState<ThingsPhase | null>(null);
  const [progress, setProgress] = useState<ThingsProgress | null>(null);
  const [saving, setSaving] = useState(false);
  const [report, setReport] = useState<ImportReport | null>(null);
  const [message, setMessage] = useState("");
  // Answers that arrive after the section went away or moved on are dropped.
  const run = useRef(0);

  useEffect(() => {
    if (!offered || (phase !== "scanning" && phase !== "importing")) return;
    return listen<unknown>(PROGRESS_EVENT, (event) => {
      if (!isProgress(event)) return;
      if (phase === "importing") {
        setProgress(event);
        return;
      }
      if (event.status === "start") setCounting(event.phase);
      if (event.status === "done") {
        setPhaseCounts((c) => ({ ...c, [event.phase]: event.done }));
        setCounting((c) => (c === event.phase ? null : c));
      }
    });
  }, [offered, phase]);

  useEffect(() => () => void (run.current += 1), []);

  const fail = (error: unknown) => {
    setMessage(messageOf(error));
    setPhase("error");
  };

  const toIdle = () => {
    run.current += 1;
    setPhase("idle");
    setIncludeCompleted(false);
    setCounts(null);
    setPhaseCounts({});
    setCounting(null);
    setProgress(null);
    setSaving(false);
    setReport(null);
    setMessage("");
  };

  const scan = async () => {
    const mine = ++run.current;
    setPhaseCounts({});
    setCounting(null);
    setPhase("scanning");
    try {
      const found = await scanThings();
      if (mine !== run.current) return;
      setCounts(found);
      setPhaseCounts({ ...found });
      setCounting(null);
      if (openCount(found) + found.completed === 0) throw new Error(NOTHING_FOUND);
      setPhase("confirm");
    } catch (error) {
      if (mine === run.current) fail(error);
    }
  };

  const importLibrary = async () => {
    const mine = ++run.current;
    setProgress(null);
    setSaving(false);
    setPhase("importing");
    try {
      const library = await readThings(includeCompleted);
      if (mine !== run.current) return;
      setSaving(true);
      const timeZone = Intl.DateTimeFormat().resolvedOptions().timeZone || "UTC";
      const mapped = mapThingsLibrary(library, { timeZone, now: nowIso(), today: today() });
      if (mapped.counts.projects + mapped.counts.todos + mapped.counts.tags === 0) throw new Error(NOTHING_MAPPED);
      const result = await importThingsPayload(mapped.payload);
      if (mine !== run.current) return;
      setReport(result);
      setPhase("report");
    } catch (error) {
      if (mine === run.current) fail(error);
    }
  };

  const step = STEP_OF[phase];
  return (
    <section className="settings-row data-row things-section" aria-label={THINGS_TITLE}>
      <div className="data-row-head">
        <div className="settings-row-text">
          <h3>{THINGS_TITLE}</h3>
          <p>{offered ? THINGS_TEXT : THINGS_ELSEWHERE}</p>
        </div>
        {offered && phase === "idle" && (
          <div className="settings-row-control">
            <button type="button" onClick={() => void scan()}>
              {THINGS_TITLE}
            </button>
          </div>
        )}
      </div>

      {offered && step !== undefined && (
        <ol className="things-steps" aria-label="Steps">
          {THINGS_STEPS.map((label, i) => (
            <li key={label} className={i === step ? "current" : i < step ? "earlier" : "later"} aria-current={i === step ? "step" : undefined}>
              <span className="things-step-number">{i + 1}</span> {label}
            </li>
          ))}
        </ol>
      )}

      {offered && phase === "scanning" && (
        <div className="data-panel" role="group" aria-label="Scanning Things 3">
          <h4>Scanning Things 3</h4>
          <dl className="things-rows">
            {SCAN_ROWS.map((row) => (
              <div key={row.phase}>
                <dt>
                  {row.label}
                  {row.hint && <span className="things-hint"> · {row.hint}</span>}
                </dt>
                <dd>{counting === row.phase ? <Spinner /> : phaseCounts[row.phase] !== undefined ? phaseCounts[row.phase]!.toLocaleString() : "—"}</dd>
              </div>
            ))}
          </dl>
          <p className="things-note">Counting only. Nothing is copied yet. Things may come to the front.</p>
        </div>
      )}

      {offered && phase === "confirm" && counts && (
        <div className="data-panel" role="group" aria-label="Confirm what to copy">
          <h4>Confirm what to copy</h4>
          <dl className="things-rows">
            {CONFIRM_ROWS.map((row) => (
              <div key={row.phase}>
                <dt>
                  {row.label}
                  {row.hint && <span className="things-hint"> · {row.hint}</span>}
                </dt>
                <dd>{counts[row.phase].toLocaleString()}</dd>
              </div>
            ))}
          </dl>
          {counts.completed > 0 && (
            <label className="things-logbook">
              <input type="checkbox" checked={includeCompleted} onChange={(e) => setIncludeCompleted(e.target.checked)} />
              <span>
                <strong>
                  Also include completed items <span className="things-count">{counts.completed.toLocaleString()}</span>
                </strong>
                <small>These are in the Things 3 Logbook. Copying them takes a few minutes.</small>
              </span>
            </label>
          )}
          <p className="things-note">
            Areas become tags on the project and its to-dos. Someday comes in as Anytime. A to-do scheduled for a past day comes in as today.
            Checklists, repeat rules, and Trash stay in Things.
          </p>
          <p className="things-note">Running this again updates the Things copies already in Norla. Your other items stay.</p>
          {openCount(counts) === 0 && !includeCompleted && <p className="things-warning">Nothing open to copy. Include completed items, or cancel.</p>}
          <div className="data-panel-buttons">
            <button type="button" onClick={toIdle}>
              Cancel
            </button>
            <button type="button" className="data-primary" disabled={!canImport(counts, includeCompleted)} onClick={() => void importLibrary()}>
              Import
            </button>
          </div>
        </div>
      )}

      {offered && phase === "importing" && (
        <div className="data-panel" role="group" aria-label="Importing from Things 3">
          <p role="status" className="things-progress-line">
            {progressLine(progress, saving)}
          </p>
          <progress className="things-bar" max={100} value={progressPercent(progress, saving)} aria-label="Import progress" />
          <p className="things-note">{readingHint(includeCompleted)}</p>
        </div>
      )}

      {offered && phase === "report" && report && (
        <div className="data-panel" role="status" aria-label="Import complete">
          <h4>Import complete</h4>
          <p>{thingsReport(report)}</p>
          <div className="data-panel-buttons">
            <button type="button" onClick={toIdle}>
              Done
            </button>
          </div>
        </div>
      )}

      {offered && phase === "error" && (
        <div className="data-panel data-panel-danger" role="alert">
          <h4>Couldn't import from Things 3</h4>
          <p className="data-message">{message}</p>
          <div className="data-panel-buttons">
            <button type="button" onClick={toIdle}>
              Dismiss
            </button>
          </div>
        </div>
      )}
    </section>
  );
}
