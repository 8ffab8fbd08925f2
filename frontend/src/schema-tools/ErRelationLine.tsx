import { relationPath, type Point } from './erGeometry';

export function ErRelationLine({ start, end }: { start: Point; end: Point }) {
  return (
    <g className="er-relation">
      <path d={relationPath(start, end)} stroke="#4b5563" strokeWidth={1.5} fill="none" strokeDasharray="4 3" />
      <circle cx={end.x} cy={end.y} r={3} fill="#6366f1" />
    </g>
  );
}
