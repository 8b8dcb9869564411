// Just enough IndexedDB for the image store: one object store held in `idb.images`.
// `idb.refusePut` (true, or a function of the id) makes puts fail as a full disk would;
// `idb.gate`, a promise, holds
// every answer back until the test lets it through.
export function fakeIndexedDB(idb) {
  const request = (tx, work) => {
    const req = {};
    void Promise.resolve(idb.gate).then(() => {
      try {
        req.result = work();
      } catch {
        req.onerror?.();
        tx.onabort?.();
        return;
      }
      req.onsuccess?.();
      tx.oncomplete?.();
    });
    return req;
  };
  const conn = {
    objectStoreNames: { contains: () => true },
    close() {},
    transaction() {
      const tx = {};
      tx.objectStore = () => ({
        put: (blob, id) => request(tx, () => {
          if (typeof idb.refusePut === 'function' ? idb.refusePut(id) : idb.refusePut) throw new Error('full');
          idb.images.set(id, blob);
        }),
        get: (id) => request(tx, () => idb.images.get(id)),
        delete: (id) => request(tx, () => idb.images.delete(id)),
      });
      return tx;
    },
  };
  return {
    open() {
      const req = {};
      queueMicrotask(() => { req.result = conn; req.onsuccess(); });
      return req;
    },
  };
}
