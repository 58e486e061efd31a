// Assistant text as Markdown with GitHub's extensions. The model's text is
// outside input: raw HTML in it is dropped, not rendered; links open in the
// default browser through the opener and never inside the planner's page;
// images are shown as links, so a reply cannot make the page load anything.

import { memo } from "react";
import type { MouseEvent, ReactNode } from "react";
import ReactMarkdown, { defaultUrlTransform } from "react-markdown";
import type { Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { openUrl } from "../../platform";

const OPENABLE = /^(https?:|mailto:)/i;

function Link({ href, children }: { href?: string; children?: ReactNode }) {
  if (!href || !OPENABLE.test(href)) return <span className="md-link-text">{children}</span>;
  const open = (e: MouseEvent) => {
    e.preventDefault();
    void openUrl(href).catch((error: unknown) => console.error("[norla] could not open link:", error));
  };
  return (
    <a href={href} onClick={open} rel="noreferrer noopener" title={href}>
      {children}
    </a>
  );
}

const components: Components = {
  a: ({ href, children }) => <Link href={href}>{children}</Link>,
  img: ({ src, alt }) => (typeof src === "string" && src ? <Link href={src}>{alt || src}</Link> : <>{alt}</>),
};

const plugins = [remarkGfm];

export const Markdown = memo(function Markdown({ text }: { text: string }) {
  return (
    <div className="md">
      <ReactMarkdown remarkPlugins={plugins} components={components} skipHtml urlTransform={defaultUrlTransform}>
        {text}
      </ReactMarkdown>
    </div>
  );
});
