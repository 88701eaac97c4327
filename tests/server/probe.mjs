// The room module as deployed, with one read-only method so tests can look at the table itself.
import worker, { Room as Deployed } from '../../server/index.js';

export class Room extends Deployed {
  tableStats() {
    const r = this.ctx.storage.sql.exec('SELECT count(*) AS n, min(id) AS lo, max(id) AS hi FROM msgs').one();
    return JSON.stringify(r);
  }
}
export default worker;
