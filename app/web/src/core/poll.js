// Polling timers for long jobs: the program pushes nothing, the page asks on a fixed interval.
export const POLL_MS = { scan: 200, restore: 300, imaging: 400, media: 400 };

// Runs `tick` every `ms` milliseconds until the returned stop function is called or `tick` resolves to
// true (the job has ended). A tick still waiting for its answer makes the next one skip, so answers
// never pile up; a tick that throws or rejects is passed over (polls ignore their failures).
export function startPoll(ms, tick) {
  let busy = false;
  let timer = null;
  const stop = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
  timer = setInterval(async () => {
    if (busy) return;
    busy = true;
    try {
      if ((await tick()) === true) stop();
    } catch (e) {
      // the next tick asks again
    } finally {
      busy = false;
    }
  }, ms);
  return stop;
}
