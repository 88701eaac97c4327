// The room module as deployed, with a few methods so tests can look at its tables and move its TURN clock.
import worker, { Room as Deployed } from '../../server/index.js';

export class Room extends Deployed {
  tableStats() {
    const r = this.ctx.storage.sql.exec('SELECT count(*) AS n, min(id) AS lo, max(id) AS hi FROM msgs').one();
    return JSON.stringify(r);
  }

  turnRows() {
    return JSON.stringify(this.ctx.storage.sql.exec('SELECT * FROM turn ORDER BY id').toArray());
  }

  // As if ms had passed: the stored answers and the pause after a failed renewal are that much older.
  ageTurn(ms) {
    this.ctx.storage.sql.exec('UPDATE turn SET issued = issued - ?, expires = expires - ?', ms, ms);
    this.retryAt -= ms;
  }
}
export default worker;
