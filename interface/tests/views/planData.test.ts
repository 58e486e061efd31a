// The views' reads of the plan over the interface's own store (in memory):
// what a read shares with the one before, and the indexes over a read.
import { beforeEach, describe, expect, it } from "vitest";
import { commandClient, localStore } from "../../src/store/instance";
import { loadPlan, projectOf } from "../../src/views/lists/planData";
import { childrenFor, inboxRows, itemsById, parentsFor, sidebarCounts } from "../../src/views/lists/pageRows";
import type { Item } from "../../src/store/types";

const ids = (rows: readonly Item[]) => rows.map((r) => r.id);

beforeEach(async () => {
  await localStore.ready;
  await commandClient.wipeAllData();
});

async function goalProjectTodos() {
  const goal = await commandClient.createItem("goal", "Garden");
  const project = await commandClient.createItem("project", "Beds");
  const first = await commandClient.createItem("todo", "Dig");
  const second = await commandClient.createItem("todo", "Sow");
  const loose = await commandClient.createItem("todo", "Call");
  await commandClient.createRelation(goal.id, project.id, "parent");
  await commandClient.createRelation(project.id, first.id, "parent");
  await commandClient.createRelation(project.id, second.id, "parent");
  return { goal, project, first, second, loose };
}

describe("reads of the plan", () => {
  it("a write to items alone reads the items again and keeps the relations; a change of relations reads them again", async () => {
    const { first, second, project } = await goalProjectTodos();
    const before = await loadPlan();
    expect(await loadPlan()).toBe(before);

    await commandClient.updateItem(first.id, "Dig deeper");
    const afterItem = await loadPlan();
    expect(afterItem).not.toBe(before);
    expect(afterItem.relations).toBe(before.relations);
    expect(itemsById(afterItem).get(first.id)?.title).toBe("Dig deeper");

    const link = await commandClient.createRelation(second.id, first.id, "blocks");
    const afterLink = await loadPlan();
    expect(afterLink.relations).not.toBe(afterItem.relations);
    expect(afterLink.relations.map((r) => r.id)).toContain(link.id);

    await commandClient.deleteRelation(link.id);
    await commandClient.hardDeleteItem(project.id);
    const afterDelete = await loadPlan();
    expect(afterDelete.relations.some((r) => r.from_id === project.id || r.to_id === project.id)).toBe(false);
  });

  it("parents, children and the project of a row follow the latest read, a renamed parent included", async () => {
    const { goal, project, first, second, loose } = await goalProjectTodos();
    let data = await loadPlan();
    expect(ids(parentsFor(data)(first.id))).toEqual([project.id]);
    expect(ids(childrenFor(data)(project.id))).toEqual([first.id, second.id]);
    expect(ids(childrenFor(data)(goal.id))).toEqual([project.id]);
    expect(parentsFor(data)(loose.id)).toEqual([]);
    expect(projectOf(data)(first.id)?.title).toBe("Beds");
    expect(projectOf(data)(project.id)?.title).toBe("Garden");
    expect(projectOf(data)(loose.id)).toBeUndefined();

    // The relations are shared with the read before, the rows behind them are not.
    await commandClient.updateItem(project.id, "Raised beds");
    data = await loadPlan();
    expect(projectOf(data)(first.id)?.title).toBe("Raised beds");
    expect(parentsFor(data)(second.id)[0].title).toBe("Raised beds");
  });

  it("the Inbox and its count leave out to-dos under a project and follow a to-do taken out of one", async () => {
    const { project, first, second, loose } = await goalProjectTodos();
    let data = await loadPlan();
    expect(ids(inboxRows(data))).toEqual([loose.id]);
    expect(sidebarCounts(data, "2024-03-28").inbox).toBe(1);

    const rel = (await commandClient.getRelations(first.id)).find((r) => r.from_id === project.id);
    await commandClient.deleteRelation(rel!.id);
    data = await loadPlan();
    expect(ids(inboxRows(data)).sort()).toEqual([first.id, loose.id].sort());
    expect(sidebarCounts(data, "2024-03-28").inbox).toBe(2);
    expect(ids(childrenFor(data)(project.id))).toEqual([second.id]);
  });
});
