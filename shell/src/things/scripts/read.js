// Reads the whole library as JSON on standard output; argv[0] "true" adds the Logbook.
// Each item's properties are fetched once; the JSON summary, when Things offers
// it, already carries the project, the area and the child order.
function run(argv) {
  var app = Application("Things3");
  var includeCompleted = argv.length > 0 && argv[0] === "true";

  function report(phase, done, total) {
    console.log("NORLA-PROGRESS " + JSON.stringify({ phase: phase, done: done, total: total }));
  }

  function copyText(task, key, value) {
    if (value === null || value === undefined || value === "") return;
    task[key] = String(value);
  }

  function isoOf(value) {
    if (!value) return null;
    try {
      var date = value instanceof Date ? value : new Date(value);
      if (isNaN(date.getTime())) return null;
      return date.toISOString();
    } catch (e) {
      return null;
    }
  }

  function take(value) {
    return typeof value === "function" ? value() : value;
  }

  function refOf(value) {
    if (value === null || value === undefined) return null;
    try {
      var id = take(value.id);
      if (id === null || id === undefined) return null;
      id = String(id);
      if (id === "") return null;
      var name = take(value.name);
      return { id: id, name: name === null || name === undefined ? "" : String(name) };
    } catch (e) {
      return null;
    }
  }

  function childrenOf(project) {
    var out = [];
    var children = project.toDos();
    for (var i = 0; i < children.length; i++) {
      var child = children[i];
      var name = child.name();
      var status = child.status();
      out.push({
        id: String(child.id()),
        name: name === null || name === undefined ? "" : String(name),
        status: status === null || status === undefined ? "open" : String(status),
      });
    }
    return out;
  }

  function baseTask(id, name, status) {
    return {
      id: String(id),
      name: name === null || name === undefined ? "" : String(name),
      status: status === null || status === undefined ? "open" : String(status),
    };
  }

  function cleanBundled(raw) {
    if (!raw || raw.id === null || raw.id === undefined) return null;
    var task = baseTask(raw.id, raw.name, raw.status);
    var texts = ["notes", "tagNames", "when", "deadline", "creationDate", "modificationDate", "completionDate",
      "cancellationDate"];
    for (var i = 0; i < texts.length; i++) copyText(task, texts[i], raw[texts[i]]);
    var project = refOf(raw.project);
    if (project) task.project = project;
    var area = refOf(raw.area);
    if (area) task.area = area;
    if (Array.isArray(raw.childTasks)) {
      task.childTasks = [];
      for (var j = 0; j < raw.childTasks.length; j++) {
        var c = raw.childTasks[j];
        if (!c || c.id === null || c.id === undefined) continue;
        task.childTasks.push(baseTask(c.id, c.name, c.status));
      }
    }
    return task;
  }

  function cleanPublic(props, children) {
    if (!props || props.id === null || props.id === undefined) return null;
    var task = baseTask(props.id, props.name, props.status);
    copyText(task, "notes", props.notes);
    copyText(task, "tagNames", props.tagNames);
    var dates = [["when", "activationDate"], ["deadline", "dueDate"], ["creationDate", "creationDate"],
      ["modificationDate", "modificationDate"], ["completionDate", "completionDate"],
      ["cancellationDate", "cancellationDate"]];
    for (var i = 0; i < dates.length; i++) {
      var iso = isoOf(props[dates[i][1]]);
      if (iso !== null) task[dates[i][0]] = iso;
    }
    var project = refOf(props.project);
    if (project) task.project = project;
    var area = refOf(props.area);
    if (area) task.area = area;
    if (children) task.childTasks = children;
    return task;
  }

  function readTask(object, withChildren, cached) {
    var props = cached || object.properties();
    var raw = props ? props["_private_experimental_Json"] : null;
    if (raw) {
      var task = null;
      try {
        task = cleanBundled(typeof raw === "string" ? JSON.parse(raw) : raw);
      } catch (e) {
        task = null;
      }
      if (task) {
        // The summary says "open" for canceled items; the public status is right.
        if (props.status !== null && props.status !== undefined) task.status = String(props.status);
        if (withChildren && !task.childTasks) task.childTasks = childrenOf(object);
        return task;
      }
    }
    return cleanPublic(props, withChildren ? childrenOf(object) : null);
  }

  function addTask(list, seen, task) {
    if (!task || !task.id || seen[task.id]) return;
    seen[task.id] = true;
    list.push(task);
  }

  function refs(phase, items) {
    var out = [];
    report(phase, 0, items.length);
    for (var i = 0; i < items.length; i++) {
      var name = items[i].name();
      out.push({ id: String(items[i].id()), name: name ? String(name) : "" });
      report(phase, i + 1, items.length);
    }
    return out;
  }

  function listIds(name) {
    try {
      var todos = app.lists.byName(name).toDos();
      var ids = [];
      for (var i = 0; i < todos.length; i++) ids.push(String(todos[i].id()));
      return ids;
    } catch (e) {
      return [];
    }
  }

  var areas = refs("areas", app.areas());
  var tags = refs("tags", app.tags());

  var projects = [];
  var projectSeen = {};
  var openProjects = app.projects();
  report("projects", 0, openProjects.length);
  for (var p = 0; p < openProjects.length; p++) {
    addTask(projects, projectSeen, readTask(openProjects[p], true, null));
    report("projects", p + 1, openProjects.length);
  }

  var todos = [];
  var todoSeen = {};
  var openTodos = app.toDos();
  var n = openTodos.length;
  report("todos", 0, n);
  for (var t = 0; t < n; t++) {
    var todo = readTask(openTodos[t], false, null);
    if (!todo || projectSeen[todo.id]) continue;
    addTask(todos, todoSeen, todo);
    if (t % 10 === 0 || t === n - 1) report("todos", t + 1, n);
  }

  if (includeCompleted) {
    report("completed", 0, 0);
    var logbook = app.lists.byName("Logbook").toDos();
    var total = logbook.length;
    report("completed", 0, total);
    for (var c = 0; c < total; c++) {
      var props = logbook[c].properties();
      var isProject = props && props.pcls === "project";
      var item = readTask(logbook[c], isProject, props);
      if (isProject) addTask(projects, projectSeen, item);
      else if (item && !projectSeen[item.id]) addTask(todos, todoSeen, item);
      if (c % 20 === 0 || c === total - 1) report("completed", c + 1, total);
    }
  }

  return JSON.stringify({
    areas: areas,
    tags: tags,
    projects: projects,
    todos: todos,
    somedayIds: listIds("Someday"),
    inboxIds: listIds("Inbox"),
  });
}
