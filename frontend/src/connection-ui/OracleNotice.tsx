import { Database } from 'lucide-react';

export function OracleNotice() {
  return (
    <div className="dlg-info tone-yellow">
      <Database size={16} className="dlg-info-icon" />
      <div className="dlg-info-text">
        <p className="dlg-info-title">Oracle — Coming Soon</p>
        <p>
          Oracle support requires the Oracle Instant Client (OCI), a proprietary native library distributed by Oracle
          Corporation.
        </p>
        <p>
          Full support — including DDL browsing, query execution, and row editing — is planned for a future release.
          You can still save the connection config now.
        </p>
      </div>
    </div>
  );
}
