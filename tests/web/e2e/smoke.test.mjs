// The page starts against the real core: the relay answers its commands
// through kelvaro-headless, and a command the page sends is answered by the
// core's own dispatcher, including its errors.

import assert from 'node:assert/strict';

import { e2e } from '../harness/app.mjs';

e2e('the page starts and reaches the core through the host bridge', async (app) => {
  const { page } = app;
  await page.getByRole('navigation').first().waitFor();

  // The start-up traffic of the root and the task store went to the core.
  await app.waitForCall('app_settings');
  await app.waitForCall('tasks_snapshot');

  // The bridge answers results and rejects with the core's error text itself.
  const answers = await page.evaluate(async () => {
    const host = window.__KELVARO_HOST__;
    const pools = await host.invoke('pool_definitions', {});
    let unknown;
    try {
      await host.invoke('no_such_command', {});
    } catch (e) {
      unknown = { type: typeof e, text: e };
    }
    return { pools, unknown };
  });
  assert.deepEqual(
    answers.pools.map((p) => p.pool),
    ['download', 'local'],
  );
  assert.equal(answers.pools[0].capacity, 3);
  assert.ok(answers.pools[1].capacity >= 1);
  assert.equal(answers.unknown?.type, 'string', 'a failed call rejects with the error text itself');
  assert.match(answers.unknown.text, /no_such_command/);
});
