/** One completion as the providers compute it; the editor adapter adds the range and insert text. */
export interface Suggestion {
  label: string;
  kind: 'keyword' | 'module' | 'struct' | 'field' | 'property' | 'operator';
  detail: string;
  /** One digit and the label: the editor orders equal matches by it. */
  sortText: string;
}
