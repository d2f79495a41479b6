// Kiosk screen entry module.
const key = document.querySelector('meta[name="tamsel-key"]').content;

// Calls the local API with the kiosk key; resolves to the decoded JSON answer.
export async function api(path, body) {
  const init = { headers: { 'X-Kiosk-Key': key } };
  if (body !== undefined) {
    init.method = 'POST';
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  return res.json();
}
