// A developer page with the elements rendered Markdown produces, to check
// the type scale in both themes. Control-Shift-L opens and closes it.

export function TypographyPage() {
  return (
    <article className="typography" aria-label="Typography samples">
      <h1>Heading one</h1>
      <p>
        Body text at 14 px with <strong>strong</strong>, <em>emphasis</em>, <code>inline code</code> and <a href="#typography">a link</a>. Planners are read
        dozens of times a day, so the text stays calm and dense.
      </p>
      <h2>Heading two</h2>
      <ul>
        <li>A bullet list item</li>
        <li>
          Another item with a nested list
          <ul>
            <li>Nested item</li>
          </ul>
        </li>
      </ul>
      <ol>
        <li>First step</li>
        <li>Second step</li>
      </ol>
      <h3>Heading three</h3>
      <blockquote>A quoted line, as an assistant might cite a note.</blockquote>
      <pre>
        <code>{"const plan = await runCommand(\"list_items\");\nconsole.log(plan.length);"}</code>
      </pre>
      <table>
        <thead>
          <tr>
            <th>Task</th>
            <th>Due</th>
          </tr>
        </thead>
        <tbody>
          <tr>
            <td>Book a physio check</td>
            <td>Fri, 18 Dec</td>
          </tr>
          <tr>
            <td>Renew the library books</td>
            <td>Thu, 17 Dec</td>
          </tr>
        </tbody>
      </table>
      <hr />
      <p className="typography-small">Small print at 12 px, the smallest text on screen.</p>
    </article>
  );
}
