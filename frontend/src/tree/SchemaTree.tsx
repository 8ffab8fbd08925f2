import { useVirtualizer } from '@tanstack/react-virtual';
import { useLayoutEffect, useMemo, useRef, useState, type MouseEvent, type RefObject } from 'react';
import { CreateTableDialog } from '../schema-tools/CreateTableDialog';
import { DropTruncateDialog } from '../schema-tools/DropTruncateDialog';
import { ErDiagram } from '../schema-tools/ErDiagram';
import { RenameTableDialog } from '../schema-tools/RenameTableDialog';
import { TableStructureEditor } from '../schema-tools/TableStructureEditor';
import { useActiveConfigs } from '../stores/hooks/useActiveConfigs';
import { useSchemas } from '../stores/hooks/useSchemas';
import { useSchemaStore, type ConnectionSchema } from '../stores/schemaStore';
import { useTabStore } from '../stores/tabStore';
import { ColumnRow } from './ColumnRow';
import { DatabaseRow } from './DatabaseRow';
import { tableQueryTemplate } from './queryTemplate';
import { TableRow } from './TableRow';
import { copyText, openCreateScript, openQueryTab } from './treeActions';
import { TreeContextMenu } from './TreeContextMenu';
import { databaseMenu, tableMenu, type MenuAction } from './treeMenus';
import { ROW_HEIGHT, visibleRows } from './treeRows';
import { useTreeContextMenu } from './useTreeContextMenu';

export type TableDialogRequest =
  | { type: 'create'; database: string }
  | { type: 'drop' | 'truncate' | 'rename' | 'edit'; database: string; tableName: string };

type MenuTarget = { database: string; table?: string };

const EMPTY: ConnectionSchema = { nodes: [], isLoading: false };

interface Props {
  connectionId: string;
  search: string;
  /** The sidebar's scrolling panel, shared by every connection's tree. */
  scrollRef: RefObject<HTMLDivElement | null>;
  /** Raised whenever the panel's content changes size, so the tree finds its place again. */
  layoutTick: number;
}

export function SchemaTree({ connectionId, search, scrollRef, layoutTick }: Props) {
  const schema = useSchemas()[connectionId] ?? EMPTY;
  const kind = useActiveConfigs()[connectionId]?.driver ?? 'mysql';
  const documentMode = kind === 'mongodb';
  const rows = useMemo(() => visibleRows(schema.nodes, search), [schema.nodes, search]);
  const [dialog, setDialog] = useState<TableDialogRequest | null>(null);
  const [erDatabase, setErDatabase] = useState<string | null>(null);
  const { menu, open: openMenu, close: closeMenu } = useTreeContextMenu<MenuTarget>();

  const listRef = useRef<HTMLDivElement>(null);
  const [margin, setMargin] = useState(0);
  useLayoutEffect(() => {
    const top = listRef.current?.offsetTop ?? 0;
    if (top !== margin) setMargin(top);
  });
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: (i) => ROW_HEIGHT[rows[i]?.kind ?? 'table'],
    getItemKey: (i) => rows[i]?.key ?? i,
    overscan: 12,
    scrollMargin: margin,
  });
  // A new tick re-renders the tree, and the layout effect above finds its offset again.
  void layoutTick;

  const store = useSchemaStore.getState;
  const onMenu = (target: MenuTarget) => (e: MouseEvent) => {
    e.preventDefault();
    openMenu(e.clientX, e.clientY, target);
  };

  const runAction = (action: MenuAction, { database, table }: MenuTarget) => {
    if (table === undefined) {
      if (action === 'copy-name') copyText(database);
      else if (action === 'new-query') openQueryTab(connectionId, 'Query', database, '');
      else if (action === 'er-diagram') setErDatabase(database);
      else if (action === 'create-table') setDialog({ type: 'create', database });
      else if (action === 'refresh') void store().loadTables(connectionId, database);
      return;
    }
    const template = () => tableQueryTemplate(kind, documentMode, database, table);
    switch (action) {
      case 'open-table':
        void useTabStore.getState().openTableTab(connectionId, database, table);
        break;
      case 'new-query':
        openQueryTab(connectionId, table, database, template());
        break;
      case 'edit-structure':
        setDialog({ type: 'edit', database, tableName: table });
        break;
      case 'copy-name':
        copyText(table);
        break;
      case 'copy-query':
        copyText(template());
        break;
      case 'create-script':
        void openCreateScript(connectionId, database, table);
        break;
      case 'rename':
      case 'truncate':
      case 'drop':
        setDialog({ type: action, database, tableName: table });
        break;
      case 'refresh':
        void store().loadColumns(connectionId, database, table);
        break;
      default:
        break;
    }
  };

  const closeDialog = () => setDialog(null);

  let body;
  if (schema.isLoading) body = <div className="tree-status"><span className="tree-spinner" /></div>;
  else if (schema.nodes.length === 0) body = <div className="tree-status">No databases found</div>;
  else {
    body = (
      <div ref={listRef} className="tree-list" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((item) => {
          const row = rows[item.index];
          if (!row) return null;
          const style = { transform: `translateY(${item.start - margin}px)`, height: item.size };
          if (row.kind === 'database') {
            const db = row.node;
            return (
              <div key={item.key} className="tree-item" style={style}>
                <DatabaseRow
                  node={db}
                  open={row.open}
                  onClick={() => {
                    if (!db.isExpanded && !db.children) void store().loadTables(connectionId, db.name);
                    else store().toggleNode(connectionId, [db.name]);
                  }}
                  onExpandAll={() => store().expandAllTables(connectionId, db.name)}
                  onCollapseAll={() => store().collapseAllTables(connectionId, db.name)}
                  onMenu={onMenu({ database: db.name })}
                />
              </div>
            );
          }
          if (row.kind === 'table') {
            const t = row.node;
            return (
              <div key={item.key} className="tree-item depth-1" style={style}>
                <TableRow
                  node={t}
                  open={row.open}
                  documentMode={documentMode}
                  onOpen={() => void useTabStore.getState().openTableTab(connectionId, t.database, t.name)}
                  onChevron={() => {
                    if (!t.isExpanded && !t.children) void store().loadColumns(connectionId, t.database, t.name);
                    else store().toggleNode(connectionId, [t.database, t.name]);
                  }}
                  onMenu={onMenu({ database: t.database, table: t.name })}
                />
              </div>
            );
          }
          return (
            <div key={item.key} className="tree-item depth-2" style={style}>
              <ColumnRow node={row.node} nameHit={row.nameHit} typeHit={row.typeHit} />
            </div>
          );
        })}
      </div>
    );
  }

  return (
    <div className="schema-tree" data-connection-id={connectionId}>
      {body}
      {menu && (
        <TreeContextMenu
          x={menu.x}
          y={menu.y}
          entries={menu.target.table === undefined ? databaseMenu(documentMode) : tableMenu(documentMode)}
          onSelect={(action) => runAction(action, menu.target)}
          onClose={closeMenu}
        />
      )}
      {erDatabase !== null && (
        <ErDiagram connectionId={connectionId} database={erDatabase} onClose={() => setErDatabase(null)} />
      )}
      {dialog?.type === 'create' && (
        <CreateTableDialog connectionId={connectionId} database={dialog.database} kind={kind} onClose={closeDialog} />
      )}
      {(dialog?.type === 'drop' || dialog?.type === 'truncate') && (
        <DropTruncateDialog
          connectionId={connectionId}
          database={dialog.database}
          tableName={dialog.tableName}
          kind={kind}
          operation={dialog.type}
          onClose={closeDialog}
        />
      )}
      {dialog?.type === 'rename' && (
        <RenameTableDialog
          connectionId={connectionId}
          database={dialog.database}
          tableName={dialog.tableName}
          kind={kind}
          onClose={closeDialog}
        />
      )}
      {dialog?.type === 'edit' && (
        <TableStructureEditor
          connectionId={connectionId}
          database={dialog.database}
          tableName={dialog.tableName}
          kind={kind}
          onClose={closeDialog}
        />
      )}
    </div>
  );
}
