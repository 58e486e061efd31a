// Counts what a read would copy. Progress goes to standard error through console.log.
function run() {
  var app = Application("Things3");

  function tally(phase, getter) {
    console.log("NORLA-PROGRESS " + JSON.stringify({ phase: phase, done: 0, total: 0, status: "start" }));
    var n = getter();
    console.log("NORLA-PROGRESS " + JSON.stringify({ phase: phase, done: n, total: n, status: "done" }));
    return n;
  }

  var areas = tally("areas", function () { return app.areas().length; });
  var tags = tally("tags", function () { return app.tags().length; });
  var projects = tally("projects", function () { return app.projects().length; });
  var todos = tally("todos", function () { return app.toDos().length; });
  var completed = tally("completed", function () { return app.lists.byName("Logbook").toDos().length; });

  return JSON.stringify({ areas: areas, tags: tags, projects: projects, todos: todos, completed: completed });
}
