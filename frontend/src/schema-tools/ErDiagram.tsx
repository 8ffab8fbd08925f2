import { Maximize, X, ZoomIn, ZoomOut } from 'lucide-react';
import { useEffect, useMemo, useRef, useState, type MouseEvent } from 'react';
import { createPortal } from 'react-dom';
import * as commands from '../stores/commands';
import { useSchemas } from '../stores/hooks/useSchemas';
import type { ForeignKeyInfo } from '../stores/types';
import '../styles/schema-tools.css';
import { cardHeight, cardNames, clampZoom, layoutErGrid, relationCountText, relationEnds, type ErCard } from './erGeometry';
import { ErRelationLine } from './ErRelationLine';
import { ErTableCard } from './ErTableCard';

interface Props {
  connectionId: string;
  database: string;
  onClose(): void;
}

const GRID = 5000;
const ZOOM_STEP = 0.1;
const WHEEL_FACTOR = 0.001;

interface Drag {
  name: string;
  pointerX: number;
  pointerY: number;
  cardX: number;
  cardY: number;
}
interface Pan {
  pointerX: number;
  pointerY: number;
  panX: number;
  panY: number;
}

export function ErDiagram({ connectionId, database, onClose }: Props) {
  const databaseNode = useSchemas()[connectionId]?.nodes.find((n) => n.name === database);
  const [cards, setCards] = useState<ErCard[]>([]);
  const [keys, setKeys] = useState<ForeignKeyInfo[]>([]);
  const [loading, setLoading] = useState(true);
  const [zoom, setZoom] = useState(1);
  const [pan, setPan] = useState({ x: 0, y: 0 });
  const [grabbing, setGrabbing] = useState(false);
  const drag = useRef<Drag | null>(null);
  const panning = useRef<Pan | null>(null);
  const canvas = useRef<SVGSVGElement>(null);

  // Every change of the database's tables or columns lays the cards out anew.
  useEffect(() => {
    let current = true;
    setLoading(true);
    commands.list_foreign_keys(connectionId, database).then(
      (foreignKeys) => {
        if (!current) return;
        const tables = new Map((databaseNode?.children ?? []).map((t) => [t.name, t]));
        const names = cardNames([...tables.keys()], foreignKeys);
        const at = layoutErGrid(names);
        setKeys(foreignKeys);
        setCards(
          names.map((name) => ({
            name,
            columns: tables.get(name)?.children?.map((c) => c.name) ?? [],
            x: at.get(name)?.x ?? 0,
            y: at.get(name)?.y ?? 0,
          })),
        );
        setLoading(false);
      },
      () => {
        if (current) setLoading(false);
      },
    );
    return () => {
      current = false;
    };
  }, [connectionId, database, databaseNode]);

  // React's wheel listener is passive; this one may keep the page from scrolling.
  useEffect(() => {
    const svg = canvas.current;
    if (!svg) return undefined;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      setZoom((z) => clampZoom(z - WHEEL_FACTOR * e.deltaY));
    };
    svg.addEventListener('wheel', onWheel, { passive: false });
    return () => svg.removeEventListener('wheel', onWheel);
  }, [loading, cards.length]);

  const byName = useMemo(() => new Map(cards.map((c) => [c.name, c])), [cards]);

  const pressCard = (card: ErCard) => (e: MouseEvent) => {
    e.stopPropagation();
    drag.current = { name: card.name, pointerX: e.clientX, pointerY: e.clientY, cardX: card.x, cardY: card.y };
  };
  const pressCanvas = (e: MouseEvent) => {
    panning.current = { pointerX: e.clientX, pointerY: e.clientY, panX: pan.x, panY: pan.y };
    setGrabbing(true);
  };
  const move = (e: MouseEvent) => {
    const d = drag.current;
    if (d) {
      const x = d.cardX + (e.clientX - d.pointerX) / zoom;
      const y = d.cardY + (e.clientY - d.pointerY) / zoom;
      setCards((cs) => cs.map((c) => (c.name === d.name ? { ...c, x, y } : c)));
      return;
    }
    const p = panning.current;
    if (p) setPan({ x: p.panX + e.clientX - p.pointerX, y: p.panY + e.clientY - p.pointerY });
  };
  const release = () => {
    drag.current = null;
    panning.current = null;
    setGrabbing(false);
  };

  let canvasContent;
  if (loading) canvasContent = <div className="er-message">{'Loading diagram\u2026'}</div>;
  else if (cards.length === 0) canvasContent = <div className="er-message">No tables found</div>;
  else {
    canvasContent = (
      <svg
        ref={canvas}
        className={`er-canvas${grabbing ? ' grabbing' : ''}`}
        onMouseDown={pressCanvas}
        onMouseMove={move}
        onMouseUp={release}
        onMouseLeave={release}
      >
        <defs>
          <pattern id="er-dots" width={20} height={20} patternUnits="userSpaceOnUse">
            <circle cx={1} cy={1} r={0.5} fill="#27272a" />
          </pattern>
        </defs>
        <g className="er-stage" transform={`translate(${pan.x} ${pan.y}) scale(${zoom})`}>
          <rect x={-GRID} y={-GRID} width={2 * GRID} height={2 * GRID} fill="url(#er-dots)" />
          {keys.map((k, i) => {
            const source = byName.get(k.tableName);
            const target = byName.get(k.referencedTable);
            if (!source || !target) return null;
            const [start, end] = relationEnds(source, target, k);
            return <ErRelationLine key={i} start={start} end={end} />;
          })}
          {cards.map((card) => (
            <ErTableCard
              key={card.name}
              card={card}
              height={cardHeight(card.columns.length)}
              foreignKeys={keys}
              onPress={pressCard(card)}
            />
          ))}
        </g>
      </svg>
    );
  }

  return createPortal(
    <div className="er-view" role="dialog" aria-label="ER Diagram">
      <header className="er-header">
        <span className="er-title">ER Diagram</span>
        <span className="er-database">{database}</span>
        <span className="er-header-end">
          <button type="button" title="Zoom in" onClick={() => setZoom((z) => clampZoom(z + ZOOM_STEP))}>
            <ZoomIn size={15} />
          </button>
          <button type="button" title="Zoom out" onClick={() => setZoom((z) => clampZoom(z - ZOOM_STEP))}>
            <ZoomOut size={15} />
          </button>
          <button
            type="button"
            title="Reset view"
            onClick={() => {
              setZoom(1);
              setPan({ x: 0, y: 0 });
            }}
          >
            <Maximize size={15} />
          </button>
          <span className="er-zoom">{Math.round(zoom * 100)}%</span>
          <button type="button" title="Close" onClick={onClose}>
            <X size={15} />
          </button>
        </span>
      </header>
      <div className="er-body">{canvasContent}</div>
      <footer className="er-footer">
        <span>Drag tables to rearrange</span>
        <span>Scroll to zoom</span>
        <span>Drag background to pan</span>
        {keys.length > 0 && <span className="er-count">{relationCountText(keys.length)}</span>}
      </footer>
    </div>,
    document.body,
  );
}
