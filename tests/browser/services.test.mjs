// The fake services program through its node wrapper: a kiosk in the same process pays,
// redeems and expires against the fakes, and the commands see and steer what happened.
import assert from 'node:assert/strict';
import { afterEach, describe, test } from 'node:test';

import { pdfFile } from './lib/files.mjs';
import { startServices } from './lib/services.mjs';

const TOKEN = 'APP_USR-1234567890123456-121512-0123456789abcdef0123456789abcdef-123456789';
const PAID = { pricePerPageCents: 150, payerEmail: 'loja@example.com', paymentTimeoutSeconds: 120 };

describe('fake services', () => {
  let services;
  afterEach(async () => {
    await services?.stop();
    services = null;
  });

  // Starts the kiosk with a price, the token and one received file.
  async function paidKiosk() {
    services = await startServices({ kiosk: true, settings: PAID });
    await services.setToken(TOKEN);
    const file = pdfFile('contrato.pdf');
    const res = await fetch(`${services.api}/api/local/add?name=contrato.pdf`, {
      method: 'POST',
      headers: { 'X-Kiosk-Key': services.key, 'Content-Type': file.mimeType },
      body: file.buffer,
    });
    assert.equal((await res.json()).ok, true);
    assert.equal((await services.items()).length, 1);
  }

  const status = async (id) =>
    (await services.call(`/api/pay/status?id=${encodeURIComponent(id)}`)).json.status;

  test('a PIX charge is approved by command, printed, queued and synced', async () => {
    await paidKiosk();
    const checkout = (await services.call('/api/checkout', { pages: 3, copies: 2, method: 'pix' })).json;
    assert.equal(checkout.action, 'pay', JSON.stringify(checkout));
    assert.equal(checkout.amountCents, 900);

    const [charge] = await services.mpPayments();
    assert.equal(String(charge.id), checkout.id);
    assert.equal(charge.request.transaction_amount, 9);
    assert.equal(charge.status, 'pending');
    assert.equal(charge.qrCode, checkout.copyPaste);
    const created = (await services.mpRequests()).find((r) => r.method === 'POST' && r.path === '/v1/payments');
    assert.equal(created.headers.Authorization, `Bearer ${TOKEN}`);

    assert.equal(await status(checkout.id), 'pending');
    assert.equal((await services.approvePayment()).id, charge.id);
    assert.equal(await status(checkout.id), 'approved');

    await services.call('/api/print/done', { success: true, items: 1, pages: 3, copies: 2, paymentId: checkout.id });
    await services.waitSynced(1);
    // The sync after the print may already have taken the job off the kiosk's queue.
    const syncedJobs = (await services.syncBodies()).flatMap((body) => body.jobs);
    const job = [...(await services.jobs()), ...syncedJobs].find((j) => j.pixPaymentId === checkout.id);
    assert.ok(job, 'the print was recorded as a job');
    assert.equal(job.amountCents, 900);
    assert.equal(job.pixPaymentId, checkout.id);
    const synced = syncedJobs.map((j) => j.id);
    assert.ok(synced.includes(job.id), `the sync carried job ${job.id}: ${synced}`);
    await assert.rejects(services.waitSynced(5, 200), /answered 1 request/);
  });

  test('a voucher set on the dashboard is redeemed through the kiosk', async () => {
    await paidKiosk();
    await services.setVoucher('ABCDE-FGHJK', 1000);
    const redeemed = (await services.call('/api/voucher/redeem', { code: 'ABCDE-FGHJK', pages: 2, copies: 1 })).json;
    assert.equal(redeemed.status, 'approved', JSON.stringify(redeemed));
    assert.equal(redeemed.balanceCents, 700);
    assert.equal(await services.voucherBalance('ABCDE-FGHJK'), 700);
    assert.equal(await services.voucherBalance('ZZZZZ-ZZZZZ'), null);
  });

  test('moving the clock past the deadline expires the charge and cancels it', async () => {
    await paidKiosk();
    const checkout = (await services.call('/api/checkout', { pages: 1, copies: 1 })).json;
    assert.equal(await status(checkout.id), 'pending');
    await services.advanceClock(121000);
    assert.equal(await status(checkout.id), 'expired');
    assert.equal((await services.mpPayments())[0].status, 'cancelled');
  });

  test('a card order is approved by command once a terminal is set', async () => {
    await paidKiosk();
    await services.setPointTerminal('PAX_A910__SMARTPOS1234567890');
    const checkout = (await services.call('/api/checkout', { pages: 1, copies: 1, method: 'card' })).json;
    assert.equal(checkout.action, 'card', JSON.stringify(checkout));
    assert.equal(await status(checkout.id), 'pending');
    assert.equal((await services.approveOrder()).id, checkout.id);
    assert.equal(await status(checkout.id), 'approved');
  });

  test('refused commands answer an error and the program goes on', async () => {
    services = await startServices();
    assert.equal(services.api, undefined, 'no kiosk without the option');
    for (const [cmd, error] of [
      [{ cmd: 'state' }, /--kiosk/],
      [{ cmd: 'mp.approvePayment' }, /no payment yet/],
      [{ cmd: 'mp.failNext', fault: 'Sometimes' }, /Unauthorized/],
      [{ cmd: 'no.such' }, /unknown command/],
    ]) {
      const answer = await services.tryCommand(cmd);
      assert.equal(answer.ok, false);
      assert.match(answer.error, error);
    }
    await services.setVoucher('ABCDE-FGHJK', 50);
    assert.equal(await services.voucherBalance('ABCDE-FGHJK'), 50);
  });
});
