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
  // The printable items as the review shows them: [{id, name, kind, total, chosen, pages}], with
  // the file's page count `total`, the page numbers chosen to print and their count `pages`.
  order: null,
  takenOut: [], // files of the order taken out on the review, as they were: [{id, name, …}]
  lastTouch: Date.now(),
};

let visit = 0;

// Starts a new visit number: the start and the end of a visit call it, so work begun for an
// earlier visit can tell that its visit is over.
export function nextVisit() {
  return ++visit;
}

// Returns the number of the current visit.
export function currentVisit() {
  return visit;
}

// Returns the kiosk setting `name` from the last state read, or `fallback` before one.
export function setting(name, fallback) {
  const value = S.state?.settings?.[name];
  return value === undefined ? fallback : value;
}

// Returns the items whose pages were counted (above 0), in arrival order.
export function printableItems() {
  return S.items.filter((item) => (S.meta[item.id]?.pages || 0) > 0);
}

// Freezes the order as the review shows it: the printable items with their page counts, every
// page chosen. Checkout, the voucher, printing and the report use exactly this list (and the
// pages chosen on the review), whatever arrives or finishes reading afterwards.
export function freezeOrder() {
  S.takenOut = [];
  S.order = printableItems().map((item) => {
    const total = S.meta[item.id].pages;
    return { ...item, total, chosen: Array.from({ length: total }, (_, i) => i + 1), pages: total };
  });
}

// Returns the items of the frozen order ([] before the review).
export function orderItems() {
  return S.order || [];
}

// Returns the number of chosen pages of the frozen order.
export function pageCount() {
  return orderItems().reduce((sum, item) => sum + item.pages, 0);
}

// Returns the price in cents of the order's pages × copies at the current price per page.
export function totalCents() {
  return pageCount() * S.copies * setting('pricePerPageCents', 0);
}
