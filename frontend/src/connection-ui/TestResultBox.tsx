import { CircleCheck, CircleX } from 'lucide-react';

export interface TestResult {
  ok: boolean;
  message: string;
}

export function TestResultBox({ result }: { result: TestResult }) {
  return (
    <div className={`dlg-test-result animate-slide-up ${result.ok ? 'ok' : 'failed'}`} role="status">
      {result.ok ? <CircleCheck size={14} /> : <CircleX size={14} />}
      <span className="dlg-test-message">{result.message}</span>
    </div>
  );
}
