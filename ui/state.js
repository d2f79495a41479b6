// The page state of one kiosk screen, kept in memory only.

export const S = {
  screen: 'welcome',
  state: null, // last /api/state answer
  items: [], // {id, name, kind} as listed by /api/items
  meta: {}, // id -> {pages, thumb, error}
  copies: 1,
  payment: null, // {id, deadline, kind}
  paidId: null,
  voucherBalance: null,
  method: null,
  lastTouch: Date.now(),
};

// Returns the kiosk setting `name` from the last state read, or `fallback` before one.
export function setting(name, fallback) {
  const value = S.state?.settings?.[name];
  return value === undefined ? fallback : value;
}

// Returns the items whose pages were counted (above 0), in arrival order.
export function printableItems() {
  return S.items.filter((item) => (S.meta[item.id]?.pages || 0) > 0);
}

// Returns the number of pages of the printable items.
export function pageCount() {
  return printableItems().reduce((sum, item) => sum + S.meta[item.id].pages, 0);
}

// Returns the price in cents of the pages × copies at the current price per page.
export function totalCents() {
  return pageCount() * S.copies * setting('pricePerPageCents', 0);
}
