import '../styles/status.css';
import { Crosshair, Database, WifiOff } from 'lucide-react';
import { useActiveConfigs } from '../stores/hooks/useActiveConfigs';
import { useActiveIds } from '../stores/hooks/useActiveIds';
import { useActiveTabField } from '../stores/hooks/useActiveTabField';

const numberFormat = new Intl.NumberFormat();

/** The bar along the window's bottom edge: connection state, the active tab's connection, table and result. */
export function StatusBar() {
  const activeIds = useActiveIds();
  const configs = useActiveConfigs();
  const connectionId = useActiveTabField((t) => t.connectionId);
  const tableName = useActiveTabField((t) => (t.mode === 'table' ? t.tableName : undefined));
  const rowCount = useActiveTabField((t) => t.result?.rows.length ?? null) ?? null;
  const executionTimeMs = useActiveTabField((t) => (t.result ? String(t.result.executionTimeMs) : null)) ?? null;
  const connected = activeIds.length > 0;
  const config =
    connected && connectionId !== undefined && activeIds.includes(connectionId) ? configs[connectionId] : undefined;
  const time = executionTimeMs !== null ? Number(executionTimeMs) : 0;
  const slow = time > 500;

  return (
    <footer className={connected ? 'status-bar connected' : 'status-bar'}>
      <div className="status-group">
        {connected ? (
          <span className="status-item">
            <span className={slow ? 'status-dot slow' : 'status-dot'} />
            <span className="status-state">
              {activeIds.length === 1 ? 'Connected' : `${activeIds.length} connections`}
            </span>
          </span>
        ) : (
          <span className="status-item">
            <WifiOff size={11} />
            <span className="status-state">Disconnected</span>
          </span>
        )}
        {config && (
          <span className="status-item status-connection">
            <span className="status-bar-sep">|</span>
            <Database size={11} />
            <span className="status-name">{config.name}</span>
            <span className="status-host">
              {config.host}:{config.port}
            </span>
          </span>
        )}
        {connected && tableName && (
          <span className="status-item status-table">
            <span className="status-bar-sep">|</span>
            <Crosshair size={11} />
            <span>{tableName}</span>
          </span>
        )}
      </div>
      <div className="status-group">
        {rowCount !== null && (
          <span className="status-item status-result">
            <span className="status-rows">{numberFormat.format(rowCount)} rows</span>
            {time > 0 && (
              <span className={slow ? 'status-time slow' : 'status-time'}>
                · {executionTimeMs}ms
              </span>
            )}
          </span>
        )}
        <span className="status-brand">QUENFELDB</span>
      </div>
    </footer>
  );
}
