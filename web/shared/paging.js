// Paging arithmetic shared by every list. Pages count from 1, as the service's `page` argument.

// Number of the last page for `total` rows at `limit` per page; 1 for an empty list.
export function lastPage(total, limit) {
  const t = Math.max(0, Number(total) || 0);
  const l = Math.max(1, Number(limit) || 1);
  return Math.max(1, Math.ceil(t / l));
}

// The page to show instead of `page` when a reply came back empty although rows exist (the last
// rows of the last page were removed, or the filter shrank the list): the new last page. Null
// when the reply needs no correction.
export function pageToReload(page, total, limit, rowsOnPage) {
  if (rowsOnPage > 0 || page <= 1 || total <= 0) return null;
  const last = lastPage(total, limit);
  return last < page ? last : null;
}

// "第 21-30 条，共 55 条" for the range shown; '' for an empty list.
export function rangeText(page, limit, total, rowsOnPage) {
  if (!total || !rowsOnPage) return '';
  const first = (page - 1) * limit + 1;
  return `第 ${first}-${first + rowsOnPage - 1} 条，共 ${total} 条`;
}
