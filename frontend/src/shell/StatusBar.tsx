import '../styles/status.css';
import { Crosshair, Database, WifiOff } from 'lucide-react';
import { useActiveConfigs } from '../stores/hooks/useActiveConfigs';
import { useActiveIds } from '../stores/hooks/useActiveIds';
import { useActiveTab } from '../stores/hooks/useActiveTab';

const numberFormat = new Intl.NumberFormat();

/** The bar along the window's bottom edge: connection state, the active tab's connection, table and result. */
export function StatusBar() {
  const activeIds = useActiveIds();
  const configs = useActiveConfigs();
  const tab = useActiveTab();
  const connected = activeIds.length > 0;
  const config = connected && tab && activeIds.includes(tab.connectionId) ? configs[tab.connectionId] : undefined;
  const result = tab?.result ?? null;
  const time = result ? Number(result.executionTimeMs) : 0;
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
        {connected && tab?.mode === 'table' && tab.tableName && (
          <span className="status-item status-table">
            <span className="status-bar-sep">|</span>
            <Crosshair size={11} />
            <span>{tab.tableName}</span>
          </span>
        )}
      </div>
      <div className="status-group">
        {result && (
          <span className="status-item status-result">
            <span className="status-rows">{numberFormat.format(result.rows.length)} rows</span>
            {time > 0 && (
              <span className={slow ? 'status-time slow' : 'status-time'}>
                · {String(result.executionTimeMs)}ms
              </span>
            )}
          </span>
        )}
        <span className="status-brand">QUENFELDB</span>
      </div>
    </footer>
  );
}
