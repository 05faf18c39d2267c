// The page side of the bridge benchmark, run unchanged in the application's page
// and in the bare echo page: round trips of each small message, then replies of
// 32 MiB. `post` is what invoke() does: post the JSON text, parse the reply.
async function tessaryBridgeBench(smalls, big, rounds, bigRounds) {
  const handler = window.webkit.messageHandlers.tessary;
  const post = (message) => handler.postMessage(message).then((reply) => JSON.parse(reply));
  const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];

  // The page's clock ticks in whole milliseconds here, so small round trips are
  // timed in blocks of BLOCK calls and each block gives one per-call figure.
  const BLOCK = 20;
  const small = [];
  for (const message of smalls) {
    for (let i = 0; i < 100; i++) await post(message);
    const times = [];
    for (let b = 0; b < Math.ceil(rounds / BLOCK); b++) {
      const t0 = performance.now();
      for (let i = 0; i < BLOCK; i++) await post(message);
      times.push((performance.now() - t0) / BLOCK);
    }
    times.sort((a, b) => a - b);
    small.push({ medianMs: percentile(times, 50), p99Ms: percentile(times, 99) });
  }

  let bytes = 0;
  const bigTimes = [];
  await post(big);
  for (let i = 0; i < bigRounds; i++) {
    const t0 = performance.now();
    const value = await post(big);
    bigTimes.push(performance.now() - t0);
    bytes = typeof value === "string" ? value.length : JSON.stringify(value).length;
  }
  bigTimes.sort((a, b) => a - b);
  const bigMedian = percentile(bigTimes, 50);
  return {
    small,
    bigMedianMs: bigMedian,
    bigMiBps: bytes / (1024 * 1024) / (bigMedian / 1000),
  };
}
