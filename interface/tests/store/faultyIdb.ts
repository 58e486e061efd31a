// fake-indexeddb with failures on demand: chosen read-write transactions
// abort after their requests are issued, the way a full disk or a crashed
// storage process ends them in a browser.

import { IDBFactory, IDBKeyRange, forceCloseDatabase } from "fake-indexeddb";
import { IndexedDbPersistence } from "../../src/store/indexedDb";
import type { LoadResult } from "../../src/store/persistence";
import { settled } from "./helpers";

export class FaultyIdb {
  readonly factory = new IDBFactory();
  /** Read-write transactions begun so far (version changes not counted). */
  readwrite = 0;
  /** Of those, the ones that were made to abort. */
  aborted = 0;
  /** The durability each read-write transaction asked for, in order. */
  durabilities: (string | undefined)[] = [];
  /** Every connection opened on this database, oldest first. */
  readonly connections: IDBDatabase[] = [];
  private failing: (n: number) => boolean = () => false;
  /** Opens without being watched: the test's own reads and writes count for nothing. */
  private readonly rawOpen: IDBFactory["open"];

  constructor() {
    const open = this.factory.open.bind(this.factory);
    this.rawOpen = open;
    this.factory.open = (name: string, version?: number) => {
      const req = open(name, version);
      // Listeners run before the `onsuccess` the persistence sets.
      req.addEventListener("success", () => this.watch(req.result));
      return req;
    };
  }

  /** Aborts the n-th read-write transaction from now on (1 = the next one); several may be given. */
  failNext(...nth: number[]): this {
    const start = this.readwrite;
    const set = new Set(nth.map((n) => start + n));
    return this.failWhen((n) => set.has(n));
  }

  /** Aborts every read-write transaction whose number (counted from the first) passes the test. */
  failWhen(test: (n: number) => boolean): this {
    this.failing = test;
    return this;
  }

  heal(): this {
    this.failing = () => false;
    return this;
  }

  persistence(): IndexedDbPersistence {
    return new IndexedDbPersistence(this.factory, IDBKeyRange);
  }

  /** What a fresh start would read from disk (its outbox made whole and in order). */
  async onDisk(): Promise<LoadResult | null> {
    return settled(await new IndexedDbPersistence(this.factory).load());
  }

  /**
   * Ends every open connection the way the browser does when its storage
   * process goes: `forced` fires their "close" event; otherwise they are
   * simply closed, and their next transaction fails.
   */
  dropConnections(forced: boolean): void {
    for (const db of this.connections) {
      if (forced) forceCloseDatabase(db as never);
      else db.close();
    }
  }

  /** A store's records and their keys, straight from the database. */
  records(store: string): Promise<{ keys: IDBValidKey[]; values: unknown[] }> {
    return this.inside(store, "readonly", (s, done) => {
      const values = s.getAll();
      const keys = s.getAllKeys();
      keys.onsuccess = () => done({ keys: keys.result, values: values.result });
    });
  }

  /** Puts one record into a store, as something outside the store would. */
  put(store: string, key: IDBValidKey | undefined, value: unknown): Promise<void> {
    return this.inside(store, "readwrite", (s, done) => {
      s.put(value, key).onsuccess = () => done(undefined);
    });
  }

  private inside<T>(name: string, mode: IDBTransactionMode, work: (store: IDBObjectStore, done: (v: T) => void) => void): Promise<T> {
    return new Promise((resolve, reject) => {
      const req = this.rawOpen("norla");
      req.onerror = () => reject(req.error);
      req.onsuccess = () => {
        const db = req.result;
        const tx = db.transaction(name, mode);
        let out: T;
        work(tx.objectStore(name), (v) => (out = v));
        tx.oncomplete = () => {
          db.close();
          resolve(out);
        };
        tx.onerror = () => reject(tx.error);
      };
    });
  }

  private watch(db: IDBDatabase): void {
    this.connections.push(db);
    const begin = db.transaction.bind(db);
    db.transaction = ((names: string | string[], mode?: IDBTransactionMode, options?: IDBTransactionOptions) => {
      const tx = begin(names, mode, options);
      if (mode !== "readwrite") return tx;
      this.durabilities.push(options?.durability);
      const n = ++this.readwrite;
      if (this.failing(n)) {
        this.aborted += 1;
        // After the caller has issued its requests in this same turn.
        queueMicrotask(() => {
          try {
            tx.abort();
          } catch {
            // finished already
          }
        });
      }
      return tx;
    }) as IDBDatabase["transaction"];
  }
}
