import type { MouseEvent } from 'react';
import type { ForeignKeyInfo } from '../stores/types';
import { CARD_WIDTH, cutName, HEADER_HEIGHT, ROW_HEIGHT, type ErCard } from './erGeometry';

const SANS = 'ui-sans-serif,system-ui,sans-serif';
const MONO = 'ui-mono,ui-monospace,monospace';

interface Props {
  card: ErCard;
  height: number;
  foreignKeys: readonly ForeignKeyInfo[];
  onPress(event: MouseEvent): void;
}

export function ErTableCard({ card, height, foreignKeys, onPress }: Props) {
  const keyColumns = new Set(foreignKeys.filter((k) => k.tableName === card.name).map((k) => k.columnName));
  return (
    <g className="er-card" data-table={card.name} transform={`translate(${card.x} ${card.y})`} onMouseDown={onPress}>
      <rect x={3} y={3} width={CARD_WIDTH} height={height} rx={6} fill="rgba(0,0,0,0.4)" />
      <rect width={CARD_WIDTH} height={height} rx={6} fill="#1c1c1e" stroke="#3f3f46" strokeWidth={1} />
      <rect width={CARD_WIDTH} height={HEADER_HEIGHT} rx={6} fill="#27272a" />
      <rect y={22} width={CARD_WIDTH} height={6} fill="#27272a" />
      <text
        x={90}
        y={15}
        textAnchor="middle"
        dominantBaseline="central"
        fontSize={11}
        fontWeight={600}
        fill="#e4e4e7"
        fontFamily={SANS}
      >
        {cutName(card.name)}
      </text>
      {card.columns.length === 0 ? (
        <text x={8} y={42} fontSize={10} fill="#52525b" fontFamily={SANS}>
          (no columns loaded)
        </text>
      ) : (
        card.columns.map((column, i) => (
          <text
            key={i}
            x={8}
            y={HEADER_HEIGHT + ROW_HEIGHT * i + 14}
            fontSize={10}
            fontFamily={MONO}
            fill={keyColumns.has(column) ? '#818cf8' : '#71717a'}
          >
            {cutName(column)}
          </text>
        ))
      )}
    </g>
  );
}
