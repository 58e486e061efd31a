import type { Tag } from "../store/types";

/** "All" and one chip per tag carried on the page; choosing a chip again shows all rows. */
export function TagBar({ tags, active, onChoose }: { tags: readonly Tag[]; active: string | null; onChoose: (id: string | null) => void }) {
  return (
    <div className="tag-bar" role="toolbar" aria-label="Filter by tag">
      <button type="button" className={"chip filter-chip" + (active === null ? " on" : "")} aria-pressed={active === null} onClick={() => onChoose(null)}>
        All
      </button>
      {tags.map((tag) => (
        <button
          key={tag.id}
          type="button"
          className={"chip filter-chip" + (active === tag.id ? " on" : "")}
          aria-pressed={active === tag.id}
          onClick={() => onChoose(active === tag.id ? null : tag.id)}
        >
          {tag.color && <span className="tag-dot" style={{ background: tag.color }} aria-hidden />}
          {tag.name}
        </button>
      ))}
    </div>
  );
}
