import { keywordSegments, lineTone } from './sqlPreviewText';

export function SqlPreview({ script }: { script: string }) {
  return (
    <div className="sql-preview">
      {script.split('\n').map((line, i) => (
        <div key={i} className={`sql-line tone-${lineTone(line)}`}>
          {keywordSegments(line).map((s, j) =>
            s.keyword ? (
              <span key={j} className="sql-keyword">
                {s.text}
              </span>
            ) : (
              s.text
            ),
          )}
        </div>
      ))}
    </div>
  );
}
