// Hands the completion rules to the editor's language service. Each request
// reads the active tab and the schema tree as they are at that moment.

import type * as Monaco from 'monaco-editor';
import { pickedDatabase } from '../stores/pickedDatabase';
import { useSchemaStore } from '../stores/schemaStore';
import { useTabStore } from '../stores/tabStore';
import { jsonSuggestions } from './jsonCompletion';
import type { SchemaView } from './schemaAccess';
import { sqlSuggestions } from './sqlCompletion';
import type { Suggestion } from './suggestion';

let registered = false;

function currentView(): SchemaView {
  const { tabs, activeTabId } = useTabStore.getState();
  const tab = tabs.find((t) => t.id === activeTabId);
  if (!tab) return { nodes: [], database: undefined };
  const nodes = useSchemaStore.getState().getNodes(tab.connectionId);
  return { nodes, database: pickedDatabase(tab.database, nodes.map((n) => n.name)) };
}

export function registerCompletionProviders(monaco: typeof Monaco): void {
  if (registered) return;
  registered = true;
  const Kind = monaco.languages.CompletionItemKind;
  const kinds: Record<Suggestion['kind'], Monaco.languages.CompletionItemKind> = {
    keyword: Kind.Keyword,
    module: Kind.Module,
    struct: Kind.Struct,
    field: Kind.Field,
    property: Kind.Property,
    operator: Kind.Operator,
  };

  const answer = (
    model: Monaco.editor.ITextModel,
    position: Monaco.Position,
    suggest: (textBefore: string) => Suggestion[],
  ): Monaco.languages.CompletionList => {
    const word = model.getWordUntilPosition(position);
    const range = new monaco.Range(position.lineNumber, word.startColumn, position.lineNumber, position.column);
    const textBefore = model.getValueInRange(new monaco.Range(1, 1, position.lineNumber, position.column));
    // Incomplete: the editor asks again as the text grows, so a list opened by one
    // trigger character does not hide the context the next one opens ("$" after a quote).
    return {
      incomplete: true,
      suggestions: suggest(textBefore).map((s) => ({
        label: s.label,
        kind: kinds[s.kind],
        detail: s.detail,
        insertText: s.label,
        range,
        sortText: s.sortText,
      })),
    };
  };

  monaco.languages.registerCompletionItemProvider('sql', {
    triggerCharacters: ['.', ' '],
    provideCompletionItems: (model, position) =>
      answer(model, position, (before) => sqlSuggestions(before, model.getValue(), currentView())),
  });
  monaco.languages.registerCompletionItemProvider('json', {
    triggerCharacters: ['"', ':', '$', '{'],
    provideCompletionItems: (model, position) =>
      answer(model, position, (before) => jsonSuggestions(before, currentView())),
  });
}
