import { useRef, useState } from "react";
import type { ChangeEvent } from "react";
import { buildExportArchive, exportFileName } from "../imports/archive";
import { FILE_ACCEPT, parseImportFile } from "../imports/importFile";
import type { ImportPreview } from "../imports/importFile";
import { isSaveCancelled, saveArchive } from "../imports/save";
import {
  DATA_ROW_CAPTION,
  DATA_ROW_LABEL,
  IMPORT_MODES,
  previewCounts,
  replaceWarning,
  reportSummary,
  unreadNotice,
} from "../imports/dataTexts";
import { runCommand, unreadEntries } from "../store/instance";
import type { ImportMode, ImportReport } from "../store/snapshot";
import "./DataRow.css";

type Phase =
  | { kind: "idle" }
  | { kind: "exporting" }
  | { kind: "parsing" }
  | { kind: "preview"; preview: ImportPreview }
  | { kind: "confirm_replace"; preview: ImportPreview }
  | { kind: "importing" }
  | { kind: "report"; report: ImportReport }
  | { kind: "error"; message: string };

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

function Spinner() {
  return <span className="data-spinner" aria-hidden="true" />;
}

/** The settings row that backs the workspace up to an archive and restores it. */
export function DataRow() {
  const [phase, setPhase] = useState<Phase>({ kind: "idle" });
  const [mode, setMode] = useState<ImportMode>("merge");
  const picker = useRef<HTMLInputElement>(null);
  const busy = phase.kind === "exporting" || phase.kind === "parsing" || phase.kind === "importing";
  const unread = unreadEntries();

  const toIdle = () => {
    if (picker.current) picker.current.value = "";
    setPhase({ kind: "idle" });
  };

  const exportArchive = async () => {
    setPhase({ kind: "exporting" });
    try {
      const archive = await buildExportArchive();
      await saveArchive(archive, exportFileName());
      toIdle();
    } catch (error) {
      if (isSaveCancelled(error)) toIdle();
      else setPhase({ kind: "error", message: messageOf(error) });
    }
  };

  const pickFile = async (event: ChangeEvent<HTMLInputElement>) => {
    const file = event.currentTarget.files?.[0];
    if (!file) return;
    setPhase({ kind: "parsing" });
    try {
      setPhase({ kind: "preview", preview: await parseImportFile(file) });
    } catch (error) {
      setPhase({ kind: "error", message: messageOf(error) });
    }
  };

  const importPayload = async (preview: ImportPreview) => {
    setPhase({ kind: "importing" });
    try {
      const report = await runCommand<ImportReport>("import_data", { payload: preview.payload, mode });
      setPhase({ kind: "report", report });
    } catch (error) {
      setPhase({ kind: "error", message: messageOf(error) });
    }
  };

  return (
    <section className="settings-row data-row" aria-label={DATA_ROW_LABEL}>
      <div className="data-row-head">
        <div className="settings-row-text">
          <h3>{DATA_ROW_LABEL}</h3>
          <p>{DATA_ROW_CAPTION}</p>
          {unread > 0 && (
            <p className="data-unread" role="note">
              {unreadNotice(unread)}
            </p>
          )}
        </div>
        <div className="settings-row-control data-row-buttons">
          <button type="button" onClick={() => void exportArchive()} disabled={busy} aria-busy={phase.kind === "exporting"}>
            {phase.kind === "exporting" && <Spinner />}
            Export
          </button>
          <button type="button" onClick={() => picker.current?.click()} disabled={busy} aria-busy={phase.kind === "parsing"}>
            {phase.kind === "parsing" && <Spinner />}
            Import
          </button>
          <input
            ref={picker}
            type="file"
            accept={FILE_ACCEPT}
            hidden
            aria-label="Archive to import"
            data-testid="data-import-file"
            onChange={(e) => void pickFile(e)}
          />
        </div>
      </div>

      {phase.kind === "preview" && (
        <PreviewPanel
          preview={phase.preview}
          mode={mode}
          onMode={setMode}
          onCancel={toIdle}
          onImport={() => (mode === "replace" ? setPhase({ kind: "confirm_replace", preview: phase.preview }) : void importPayload(phase.preview))}
        />
      )}

      {phase.kind === "confirm_replace" && (
        <div className="data-panel data-panel-danger" role="alertdialog" aria-labelledby="data-replace-title" aria-describedby="data-replace-text">
          <h4 id="data-replace-title">Replace all data?</h4>
          <p id="data-replace-text">{replaceWarning(phase.preview.payload)}</p>
          <div className="data-panel-buttons">
            <button type="button" onClick={() => setPhase({ kind: "preview", preview: phase.preview })}>
              Cancel
            </button>
            <button type="button" className="data-danger" onClick={() => void importPayload(phase.preview)}>
              Yes, delete everything and import
            </button>
          </div>
        </div>
      )}

      {phase.kind === "importing" && (
        <div className="data-panel" role="status">
          <Spinner />
          Importing…
        </div>
      )}

      {phase.kind === "report" && <ReportPanel report={phase.report} onDone={toIdle} />}

      {phase.kind === "error" && (
        <div className="data-panel data-panel-danger" role="alert">
          <h4>Operation failed</h4>
          <p className="data-message">{phase.message}</p>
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

function PreviewPanel({
  preview,
  mode,
  onMode,
  onCancel,
  onImport,
}: {
  preview: ImportPreview;
  mode: ImportMode;
  onMode(mode: ImportMode): void;
  onCancel(): void;
  onImport(): void;
}) {
  return (
    <div className="data-panel" role="group" aria-labelledby="data-preview-title">
      <h4 id="data-preview-title">Ready to import</h4>
      <dl className="data-counts">
        {previewCounts(preview.payload).map(([label, n]) => (
          <div key={label}>
            <dt>{label}</dt>
            <dd>{n.toLocaleString()}</dd>
          </div>
        ))}
      </dl>
      {preview.warnings.length > 0 && (
        <ul className="data-warnings">
          {preview.warnings.map((w) => (
            <li key={w}>· {w}</li>
          ))}
        </ul>
      )}
      <div role="radiogroup" aria-label="Import mode" className="data-modes">
        {IMPORT_MODES.map((m) => (
          <label key={m.mode} className={m.dangerous ? "data-mode data-mode-danger" : "data-mode"}>
            <input type="radio" name="norla-import-mode" value={m.mode} checked={mode === m.mode} onChange={() => onMode(m.mode)} />
            <span>
              <strong>{m.label}</strong>
              <small>{m.description}</small>
            </span>
          </label>
        ))}
      </div>
      <div className="data-panel-buttons">
        <button type="button" onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className={mode === "replace" ? "data-danger" : "data-primary"} onClick={onImport}>
          {mode === "replace" ? "Continue…" : "Import"}
        </button>
      </div>
    </div>
  );
}

function ReportPanel({ report, onDone }: { report: ImportReport; onDone(): void }) {
  const summary = reportSummary(report);
  return (
    <div className="data-panel" role="status" aria-labelledby="data-report-title">
      <h4 id="data-report-title">{summary.title}</h4>
      <dl className="data-counts">
        {summary.figures.map(([label, n]) => (
          <div key={label}>
            <dt>{label}</dt>
            <dd>{n.toLocaleString()}</dd>
          </div>
        ))}
      </dl>
      {summary.errors.length > 0 && (
        <ul className="data-warnings">
          {summary.errors.map((e, i) => (
            <li key={i}>· {e}</li>
          ))}
          {summary.more && <li>{summary.more}</li>}
        </ul>
      )}
      <div className="data-panel-buttons">
        <button type="button" onClick={onDone}>
          Done
        </button>
      </div>
    </div>
  );
}
