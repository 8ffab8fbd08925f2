import type { TableInfo } from '../stores/types';

/** A table's row count with the user's digit grouping; null when the listing gave none. */
export function rowCountText(rowCount: TableInfo['rowCount']): string | null {
  if (rowCount === undefined || rowCount === null) return null;
  const text = String(rowCount);
  // Counts beyond a double's exact range keep every digit.
  return /^-?\d+$/.test(text) ? BigInt(text).toLocaleString() : Number(text).toLocaleString();
}
