import { Fragment, useEffect, useRef, useState } from 'react';
import { useActiveConfigs } from '../stores/hooks/useActiveConfigs';
import { useActiveIds } from '../stores/hooks/useActiveIds';
import { useFocusedId } from '../stores/hooks/useFocusedId';
import { useConnectionStore } from '../stores/connectionStore';
import '../styles/tree.css';
import { ConnectionHeader } from './ConnectionHeader';
import { SchemaTree } from './SchemaTree';
import { TreeSearch } from './TreeSearch';

/** The search box and, for each open connection, its header and object tree. */
export function ConnectionTrees() {
  const activeIds = useActiveIds();
  const configs = useActiveConfigs();
  const focusedId = useFocusedId();
  const [search, setSearch] = useState('');
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(() => new Set());
  const scrollRef = useRef<HTMLDivElement>(null);
  const contentRef = useRef<HTMLDivElement>(null);
  const [layoutTick, setLayoutTick] = useState(0);

  const open = activeIds.length > 0;
  useEffect(() => {
    const content = contentRef.current;
    if (!content) return undefined;
    const observer = new ResizeObserver(() => setLayoutTick((n) => n + 1));
    observer.observe(content);
    return () => observer.disconnect();
  }, [open]);

  if (!open) return null;
  const ids = [...new Set(activeIds)];

  const toggle = (id: string) => {
    setCollapsed((c) => {
      const next = new Set(c);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
    if (id !== focusedId) useConnectionStore.getState().setFocused(id);
  };

  return (
    <div ref={scrollRef} className="tree-panel">
      <div ref={contentRef} className="tree-panel-content">
        <TreeSearch value={search} onChange={setSearch} />
        {ids.map((id) => {
          const config = configs[id];
          if (!config) return null;
          return (
            <Fragment key={id}>
              <ConnectionHeader
                name={config.name}
                driver={config.driver}
                collapsed={collapsed.has(id)}
                focused={id === focusedId}
                onClick={() => toggle(id)}
              />
              {!collapsed.has(id) && (
                <SchemaTree connectionId={id} search={search} scrollRef={scrollRef} layoutTick={layoutTick} />
              )}
            </Fragment>
          );
        })}
      </div>
    </div>
  );
}
