// The output lines of a driver program (upload_driver, fake_services), one at a time.
import { createInterface } from 'node:readline';

// Hands out the lines `child` writes to its standard output; fails once the program named
// `name` has ended (or could not start) with no line left.
export class LineReader {
  constructor(child, name) {
    this.lines = [];
    this.waiters = [];
    this.ended = null;
    createInterface({ input: child.stdout }).on('line', (line) => {
      const waiter = this.waiters.shift();
      if (waiter) waiter.resolve(line);
      else this.lines.push(line);
    });
    child.on('exit', (code, signal) => this.end(new Error(`${name} ended (status ${code}, signal ${signal})`)));
    child.on('error', (err) => this.end(new Error(`${name} could not start: ${err.message}`)));
  }

  end(error) {
    this.ended = error;
    for (const waiter of this.waiters.splice(0)) waiter.reject(error);
  }

  // Resolves with the next line.
  next() {
    if (this.lines.length > 0) return Promise.resolve(this.lines.shift());
    if (this.ended) return Promise.reject(this.ended);
    return new Promise((resolve, reject) => this.waiters.push({ resolve, reject }));
  }
}
